// Writes seed inputs for fuzz_ldm_vmdb from the generated LDM test sets:
// flag byte, private header, TOC and the used part of the VMDB area.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "LdmTestGenerator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s folder\n", argv[0]);
    return 2;
  }
  const ldmgen::GenSet sets[] = {ldmgen::SimpleSpannedMirrorSet(512), ldmgen::StripedSet(512),
                                 ldmgen::Raid5Set(512), ldmgen::Raid5Set(4096)};
  int n = 0;
  for (ldmgen::GenSet set : sets) {
    // The fuzz disk is 512 KiB: the configuration area moves to its start and shrinks.
    const auto disks = ldmgen::BuildDisks(set);
    const auto& d = disks[0];
    const std::size_t ss = set.sectorSize;
    std::string out(1, set.sectorSize == 4096 ? '\1' : '\0');
    std::string ph(reinterpret_cast<const char*>(&d[6 * ss]), 512);
    auto putBe64 = [](std::string& s, std::size_t at, std::uint64_t v) {
      for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (56 - 8 * i));
    };
    putBe64(ph, 0x12B, 8);                       // configuration start
    putBe64(ph, 0x133, ss == 512 ? 1000 : 100);  // configuration size
    out += ph;
    std::string toc(reinterpret_cast<const char*>(&d[(set.ConfigStart() + 1) * ss]), 512);
    putBe64(toc, 0x36, ss == 512 ? 64 : 8);  // VMDB size
    out += toc;
    const std::size_t vmdb = (set.ConfigStart() + set.VmdbStart()) * ss;
    std::size_t used = 512;
    while (used < set.VmdbSectors() * ss && d[vmdb + used] != 0) used += set.vblkSize;
    out.append(reinterpret_cast<const char*>(&d[vmdb]), used);
    std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << out;
  }
  return 0;
}
