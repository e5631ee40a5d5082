// Must not compile: only the composition root knows the implementations.
#include "launch/RealServices.h"
