/*
 * Turns TORV_STATUS_LIST into one switch case per status, so duplicate values fail to compile.
 */
#include "unixfs/Status.h"

namespace TORV {

const char* StatusName(Status s) {
  switch (s) {
#define TORV_STATUS_CASE(name) \
  case name:                   \
    return #name;
    TORV_STATUS_LIST(TORV_STATUS_CASE)
#undef TORV_STATUS_CASE
  }
  return "unknown";
}

}  // namespace TORV
