// Private to the I/O channel component: the model number a card's name starts with, shared by
// the channel's slot set-up and the slot configuration file.
#pragma once

// The decimal model number at the start of a card's name ("5493H" -> 5493, at most nine
// digits); 0 when the name is null or starts with no digit.
int LeadingModelNumber(const char *name);
