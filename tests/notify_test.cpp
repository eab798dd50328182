#include "SessionFixture.h"
