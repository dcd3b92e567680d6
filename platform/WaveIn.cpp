#include "platform/WaveIn.h"
