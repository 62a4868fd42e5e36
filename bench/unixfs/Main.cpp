/*
 * Runs the benchmarks linked into this program and hands over pairs of names to compare; each must
 * match a registered name, its argument included, as "/4096" from Arg(4096).
 */
#include "BenchRatio.h"

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {
                                  {"BM_Crc32cHardware/4096", "BM_Crc32c<TORV::Crc32cByteTable>/4096"},
                                  {"BM_Crc32c<TORV::Crc32cSlicing8>/4096", "BM_Crc32c<TORV::Crc32cByteTable>/4096"},
                                  {"BM_Crc32c<TORV::Crc32c>/4096", "BM_Crc32c<TORV::Crc32cByteTable>/4096"},
                                  {"BM_BlockCacheHit", "BM_DeviceRead"},
                                  {"BM_BlockCacheMiss", "BM_DeviceRead"},
                              });
}
