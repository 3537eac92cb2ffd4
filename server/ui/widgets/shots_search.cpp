#include "ui/widgets/shots.h"
