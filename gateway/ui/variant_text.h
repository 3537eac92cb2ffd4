// The text form of a VARIANT that the gateways use to read item properties (the data type
// and the access rights come back as numbers and are read from this text) and to show values.
#pragma once
#include <string>

#include "com/oleauto.h"

// Numbers in the C locale: 16-bit integers and bytes as signed 16-bit ("%hd"), VT_I4 "%d",
// floats "%g", texts as they are, a Boolean "On" or "Off"; a one-dimensional array as
// "(count) " and its elements joined by ", " (a Boolean element "1" or "0", an element of
// another type an empty text). Any other type, or an array that cannot be read, gives "?".
std::string VariantToText(const VARIANT &v);
