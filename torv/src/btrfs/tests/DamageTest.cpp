#include "BtrfsFixture.h"
