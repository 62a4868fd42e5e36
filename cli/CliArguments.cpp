/*
 * Turns the words after a verb into the argument structs for mounting, unmounting, unlocking and
 * ugm. The first three parsers walk their arguments through one shared tokenizer, which may
 * advance the caller's index to swallow a keyword's value; ugm has its own keyword and value loop.
 * Mount and unlock also share the rules for storing a volume token and for deciding whether the
 * choice is complete. A parser answers with an empty optional when it cannot accept the arguments,
 * and -1 in a number or slot means that none was given.
 */
#include "cli/CliArguments.h"

#include <cctype>
#include <limits>

namespace {

// Only `text` is lowered, so `prefix` must already be in lower case or it can never match.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Digits of `base` only, optionally after a '-', within int32_t.
std::optional<int32_t> parseNumber(std::string_view text, int base, bool allowNegative) {
  bool negative = allowNegative && !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit = c - '0';
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. A
    // minus sign raises the limit by one, which lets -2147483648 through but not 2147483648.
    if (value > std::numeric_limits<int32_t>::max() + int64_t{negative}) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

enum class Token { None, Disk, Lvm, Volume, ReadOnly, MountPoint, RecoveryKey };

// A volume token carries either a number or a name: with a name, `number` and `slot` stay -1.
struct ParsedToken {
  Token kind = Token::None;
  int32_t number = -1;
  int32_t slot = -1;
  std::u16string mountPoint;
  std::string name;  // Volume with a name, or None: the argument itself
};

// "P" or "P.S".
bool parseVolumeNumber(std::string_view text, int32_t& number, int32_t& slot) {
  const size_t dot = text.find('.');
  auto whole = parseNumber(text.substr(0, dot), 10, false);
  if (!whole) return false;
  std::optional<int32_t> part;
  if (dot != std::string_view::npos && !(part = parseNumber(text.substr(dot + 1), 10, false))) return false;
  // Written only once both parts have parsed, so a failure leaves the caller's -1 values alone.
  // "3.1" gives number 3 and slot 1, "3" gives slot -1, and "3." fails.
  number = *whole;
  slot = part.value_or(-1);
  return true;
}

// Reads the token at args[i], consuming the next argument when a keyword's
// number stands there. Nothing when a keyword's number is missing or bad.
std::optional<ParsedToken> readToken(std::span<const std::string> args, size_t& i) {
  std::string_view arg = args[i];
  static constexpr std::pair<std::string_view, Token> kNumbered[] = {
      {"disk", Token::Disk}, {"lvm", Token::Lvm}, {"volume", Token::Volume}};
  // Keywords match as prefixes, so "disk2" and "disk 2" are the same. A bare name that begins with
  // a keyword, such as "diskette", fails here as a bad number; "volume diskette" reaches it.
  for (const auto& [keyword, kind] : kNumbered) {
    if (!startsWithNoCase(arg, keyword)) continue;
    std::string_view digits = arg.substr(keyword.size());
    const bool separate = digits.empty();
    if (separate) {
      if (i + 1 >= args.size()) return std::nullopt;
      digits = args[++i];
    }
    if (kind == Token::Volume) {
      ParsedToken volume;
      volume.kind = kind;
      if (parseVolumeNumber(digits, volume.number, volume.slot)) return volume;
      // "volume NAME": the next argument is the volume's name.
      if (!separate || digits.empty()) return std::nullopt;
      // Text that is not wholly a number lands here too: "volume 3.x" names a volume "3.x".
      volume.name = std::string(digits);
      return volume;
    }
    auto number = parseNumber(digits, 10, false);
    if (!number) return std::nullopt;
    return ParsedToken{kind, *number, -1, {}, {}};
  }
  if (startsWithNoCase(arg, "/recovery")) return ParsedToken{Token::RecoveryKey, -1, -1, {}, {}};
  if (startsWithNoCase(arg, "/ro")) return ParsedToken{Token::ReadOnly, -1, -1, {}, {}};
  // Tried before the bare name, so a lone "e" is a mount point; a volume called "e" has to be
  // given as "volume e".
  if (auto mountPoint = parseMountPointToken(arg)) return ParsedToken{Token::MountPoint, -1, -1, *mountPoint, {}};
  return ParsedToken{Token::None, -1, -1, {}, std::string(arg)};
}

// A disk or lvm number, a volume's number or name into `out` (mount and
// unlock arguments); false for any other token. Any other argument is a
// volume's name, unless one is named already.
template <typename Arguments>
bool takeVolumeToken(const ParsedToken& token, Arguments& out) {
  switch (token.kind) {
    case Token::Disk:
    case Token::Lvm:
      out.group = token.number;
      out.groupIsLvm = token.kind == Token::Lvm;
      return true;
    case Token::Volume:
      // A named volume brings -1 here and so cancels an earlier number, which lets the name
      // survive volumeChosen.
      out.volume = token.number;
      out.slot = token.slot;
      if (!token.name.empty()) out.volumeName = token.name;
      return true;
    case Token::None:
      // The first bare name is kept and later ones are dropped, whereas "volume NAME" above
      // replaces whatever was stored.
      if (out.volumeName.empty() && !token.name.empty()) out.volumeName = token.name;
      return true;
    default: return false;
  }
}

// A number wins over a name: older forms ignored stray words. A name alone
// is looked for on every disk.
template <typename Arguments>
bool volumeChosen(Arguments& out, bool anyArgument) {
  if (out.volume >= 0) out.volumeName.clear();
  // A volume number means nothing without its disk or lvm, so "volume 2" alone is refused while
  // "disk 0 volume 2" passes.
  return !(anyArgument && out.group < 0 && out.volumeName.empty());
}

}  // namespace

// Accepts "e", "e:" and "e:\" and gives "E:\" for each of them.
std::optional<std::u16string> parseMountPointToken(std::string_view arg) {
  if (arg.empty() || arg.size() > 3 || !std::isalpha(static_cast<unsigned char>(arg[0]))) return std::nullopt;
  if (arg.size() >= 2 && arg[1] != ':') return std::nullopt;
  if (arg.size() == 3 && arg[2] != '\\') return std::nullopt;
  char16_t letter = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(arg[0])));
  return std::u16string{letter, u':', u'\\'};
}

std::optional<MountArguments> parseMountArguments(std::span<const std::string> args) {
  MountArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    auto token = readToken(args, i);
    if (!token) return std::nullopt;
    if (takeVolumeToken(*token, out)) continue;
    if (token->kind == Token::ReadOnly) out.readOnly = true;
    if (token->kind == Token::MountPoint) out.mountPoint = token->mountPoint;
  }
  if (!volumeChosen(out, !args.empty())) return std::nullopt;
  return out;
}

// Each target sets the mode, so the last one on the line decides it, while a group given earlier
// is kept: "disk 1 volume 2" ends as UNMOUNT_VOLUME with group 1.
std::optional<UnmountArguments> parseUnmountArguments(std::span<const std::string> args) {
  UnmountArguments out;
  // No arguments at all is valid and keeps the struct's defaults; arguments that name no target,
  // such as "/ro" alone, are refused at the end.
  bool modeSet = args.empty();
  for (size_t i = 0; i < args.size(); ++i) {
    auto token = readToken(args, i);
    if (!token) return std::nullopt;
    switch (token->kind) {
      case Token::Disk:
        out.group = static_cast<uint32_t>(token->number);
        out.mode = UNMOUNT_DISK;
        break;
      case Token::Lvm:
        out.group = static_cast<uint32_t>(token->number);
        out.mode = UNMOUNT_LVM;
        break;
      case Token::Volume:
        // For a named volume the -1 becomes 0xFFFFFFFF, the same value the bare-name case stores.
        out.volume = static_cast<uint32_t>(token->number);
        out.slot = token->slot;
        out.volumeName = token->name;
        out.mode = UNMOUNT_VOLUME;
        break;
      case Token::MountPoint:
        out.mountPoint = token->mountPoint;
        out.mode = UNMOUNT_MOUNT_POINT;
        break;
      case Token::None:
        if (token->name.empty()) continue;
        out.volume = 0xFFFFFFFF;
        out.slot = -1;
        out.volumeName = token->name;
        out.mode = UNMOUNT_VOLUME;
        break;
      case Token::ReadOnly:
      case Token::RecoveryKey: continue;
    }
    modeSet = true;
  }
  if (!modeSet) return std::nullopt;
  return out;
}

std::optional<UnlockArguments> parseUnlockArguments(std::span<const std::string> args) {
  UnlockArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    auto token = readToken(args, i);
    if (!token) return std::nullopt;
    if (takeVolumeToken(*token, out)) continue;
    // The mount point comes from the volume's settings; anything else is a mistake.
    if (token->kind != Token::RecoveryKey) return std::nullopt;
    out.recoveryKey = true;
  }
  // Passing true refuses an empty command line, and the second test refuses a disk or lvm without
  // a volume: unlocking needs one particular volume.
  if (!volumeChosen(out, true) || (out.volume < 0 && out.volumeName.empty())) return std::nullopt;
  return out;
}

std::optional<UgmArguments> parseUgmArguments(std::span<const std::string> args) {
  UgmArguments out;
  if (args.empty()) return out;
  if (args.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string lower;
    for (char c : args[i]) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int32_t* field = nullptr;
    int base = 10;
    // The keyword may stand anywhere in the word, so "uid", "-UID" and "--uid" all match; the
    // value is always the next argument.
    if (lower.find("uid") != std::string::npos) {
      field = &out.uid;
    } else if (lower.find("gid") != std::string::npos) {
      field = &out.gid;
    } else if (lower.find("mode") != std::string::npos) {
      field = &out.mode;
      base = 8;
    } else {
      continue;
    }
    // The even count does not rule this out: an unknown word is skipped alone, so in "x uid" the
    // keyword comes last.
    if (i + 1 >= args.size()) return std::nullopt;
    // Only the decimal fields may be negative. The mode is read as octal, so "755" becomes 7*64 +
    // 5*8 + 5 = 493, and a digit 8 or 9 is refused.
    auto value = parseNumber(args[++i], base, base == 10);
    if (!value) return std::nullopt;
    *field = *value;
  }
  // -1 counts as not set, so arguments that leave all three fields at -1 ask for nothing and are
  // refused.
  if (out.uid == -1 && out.gid == -1 && out.mode == -1) return std::nullopt;
  return out;
}
