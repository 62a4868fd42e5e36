#include "BtrfsFixture.h"

#include "btrfs/CBtrFsSuperBlock.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace btrfstest;
