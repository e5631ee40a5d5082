// Must not compile: only the composition root knows the implementations.
#include "app/RealServices.h"
