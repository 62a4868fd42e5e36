/*
 * Turns LVM2 metadata text into a tree of LvmConfigNode and looks nodes up by path. Parse sets the
 * cursor and calls ParseItems, which recurses for nested sections and hands the right side of '='
 * to ParseValue; both pull tokens from Next. Next leaves the token's text, length or number in
 * members that the following call overwrites, so the parser copies them into a node first. Nodes
 * live in blocks that the CLvmConfig owns until it is destroyed.
 */
#include "CLvmConfig.h"

#include <cstring>
#include <new>

#include "LvmLog.h"

namespace fdisk {

// Blocks are chained and never moved or resized, so pointers to nodes and to their `next` fields
// stay valid while more nodes are added.
struct CLvmConfig::Block {
  static constexpr u32 kNodes = 256;
  Block* next;
  u32 used;
  LvmConfigNode nodes[kNodes];
};

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Commas, brackets and quotes are not in this set, so `a,b` reads as one key.
bool EndsKey(char c) { return IsSpace(c) || c == '#' || c == '=' || c == '{' || c == '}' || c == '\0'; }

}  // namespace

// The key is not terminated in the text, so the length is compared first: "id" does not match
// "id2". List elements have no key and match nothing.
bool LvmConfigNode::KeyIs(const char* name) const {
  const std::size_t n = std::strlen(name);
  return key && keyLength == n && std::memcmp(key, name, n) == 0;
}

CLvmConfig::~CLvmConfig() {
  api::IMemoryManager* memory = MemoryOf(this);
  while (m_blocks) {
    Block* next = m_blocks->next;
    memory->Free(m_blocks);
    m_blocks = next;
  }
}

LvmConfigNode* CLvmConfig::NewNode() {
  if (!m_blocks || m_blocks->used == Block::kNodes) {
    auto* block = static_cast<Block*>(MemoryOf(this)->Alloc(sizeof(Block), 0));
    if (!block) {
      m_noMemory = true;
      return nullptr;
    }
    block->next = m_blocks;
    block->used = 0;
    m_blocks = block;
  }
  // The block's memory was only cast, not constructed, so the node gets its default values here.
  return ::new (&m_blocks->nodes[m_blocks->used++]) LvmConfigNode{};
}

CLvmConfig::Token CLvmConfig::Next() {
  const Token prev = m_prev;
  Token t = kBad;
  for (;;) {
    while (m_pos < m_end && IsSpace(*m_pos)) {
      if (*m_pos == '\n') ++m_line;
      ++m_pos;
    }
    // Stops at the newline without taking it, so the whitespace loop counts the line on the next
    // round.
    if (m_pos < m_end && *m_pos == '#') {
      while (m_pos < m_end && *m_pos != '\n') ++m_pos;
      continue;
    }
    break;
  }
  m_tokText = m_pos;
  m_tokLength = 0;
  if (m_pos >= m_end || *m_pos == '\0') {
    // Moving to the end makes later calls return kEnd too, even when a zero byte stopped the text
    // early.
    m_pos = m_end;
    return m_prev = kEnd;
  }
  const char c = *m_pos;
  switch (c) {
    case '{': t = kOpenSection; break;
    case '}': t = kCloseSection; break;
    case '[': t = kOpenList; break;
    case ']': t = kCloseList; break;
    case '=': t = kEquals; break;
    case ',': t = kComma; break;
    default: break;
  }
  if (t != kBad) {
    ++m_pos;
    return m_prev = t;
  }
  if (c == '"' || c == '\'') {
    const char* p = m_pos + 1;
    while (p < m_end && *p != c && *p != '\0') {
      // Only double quotes know escapes: `"a\"b"` yields the four characters a, \, " and b.
      if (c == '"' && *p == '\\' && p + 1 < m_end && p[1] != '\0') ++p;  // the escape stays
      if (*p == '\n') ++m_line;
      ++p;
    }
    if (p >= m_end || *p != c) return m_prev = kBad;
    m_tokText = m_pos + 1;
    m_tokLength = static_cast<u32>(p - m_tokText);
    m_pos = p + 1;
    return m_prev = kString;
  }
  // Digits form a number only where a value can stand. Elsewhere they start a key, so `0 {` opens
  // a section named 0.
  const bool numberPlace = prev == kEquals || prev == kOpenList || prev == kComma;
  if (numberPlace) {
    const char* p = m_pos;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (p < m_end && IsDigit(*p)) {
      u64 value = 0;
      for (; p < m_end && IsDigit(*p); ++p) {
        const u32 digit = static_cast<u32>(*p - '0');
        // Tests before multiplying, so nothing wraps: after 1844674407370955161 the digit 5 still
        // fits in 64 bits and 6 is refused.
        if (value > (~u64{0} - digit) / 10) return m_prev = kBad;
        value = value * 10 + digit;
      }
      if (negative && value > (u64{1} << 63)) return m_prev = kBad;
      // The negation is done unsigned, so -2^63 works without signed overflow.
      m_tokNumber = negative ? static_cast<i64>(0 - value) : static_cast<i64>(value);
      m_tokLength = static_cast<u32>(p - m_pos);
      m_pos = p;
      return m_prev = kNumber;
    }
  }
  // The checks above have ruled out every character that ends a key, so at least one is consumed
  // and the cursor moves on.
  const char* p = m_pos;
  while (p < m_end && !EndsKey(*p)) ++p;
  m_tokLength = static_cast<u32>(p - m_pos);
  m_pos = p;
  return m_prev = kKey;
}

// Exhausted memory takes priority over the syntax message. The line is where the tokenizer stands,
// which for an unclosed string is where the scan stopped.
Status CLvmConfig::Syntax(const char* what) {
  if (m_noMemory) return LVM_FAIL(kLvmErrNoMemory);
  LvmPrintf("Parse error at line %u: %s", m_line, what);
  return LVM_FAIL(kLvmErrInvalid);
}

// Nodes are linked before their values are read, so after a failure Root() may show a partial
// tree. Nodes of an earlier Parse stay allocated until destruction.
Status CLvmConfig::Parse(const char* text, u32 length) {
  if (!text) return LVM_FAIL(kLvmErrInvalid);
  m_pos = text;
  m_end = text + length;
  m_line = 1;
  m_prev = kEnd;
  m_root = nullptr;
  return ParseItems(&m_root, 0);
}

// `link` is the pointer that receives the next node, which keeps siblings in text order. End of
// text is valid only at depth 0 and '}' only below it.
Status CLvmConfig::ParseItems(LvmConfigNode** first, u32 depth) {
  LvmConfigNode** link = first;
  for (;;) {
    const Token t = Next();
    if (t == kEnd) return depth == 0 ? kLvmOk : Syntax("unexpected end of text");
    if (t == kCloseSection) return depth > 0 ? kLvmOk : Syntax("unexpected '}'");
    if (t != kKey) return Syntax("key expected");
    LvmConfigNode* node = NewNode();
    if (!node) return LVM_FAIL(kLvmErrNoMemory);
    node->key = m_tokText;
    node->keyLength = m_tokLength;
    *link = node;
    link = &node->next;
    const Token after = Next();
    if (after == kOpenSection) {
      // Bounds the recursion: 64 nested sections pass, the 65th is refused.
      if (depth + 1 > kMaxDepth) return Syntax("sections nested too deeply");
      node->kind = LvmConfigNode::kSection;
      const Status status = ParseItems(&node->child, depth + 1);
      if (status != kLvmOk) return status;
    } else if (after == kEquals) {
      const Status status = ParseValue(node);
      if (status != kLvmOk) return status;
    } else {
      return Syntax("'{' or '=' expected");
    }
  }
}

Status CLvmConfig::ParseValue(LvmConfigNode* node) {
  Token t = Next();
  if (t == kNumber) {
    node->kind = LvmConfigNode::kNumber;
    node->number = m_tokNumber;
    return kLvmOk;
  }
  if (t == kString) {
    node->kind = LvmConfigNode::kString;
    node->string = m_tokText;
    node->stringLength = m_tokLength;
    return kLvmOk;
  }
  if (t != kOpenList) return Syntax("value expected");
  t = Next();
  if (t == kCloseList) {
    node->kind = LvmConfigNode::kEmptyArray;
    return kLvmOk;
  }
  node->kind = LvmConfigNode::kArray;
  LvmConfigNode** link = &node->child;
  for (;;) {
    if (t != kNumber && t != kString) return Syntax("number or string expected in list");
    LvmConfigNode* element = NewNode();
    if (!element) return LVM_FAIL(kLvmErrNoMemory);
    if (t == kNumber) {
      element->kind = LvmConfigNode::kNumber;
      element->number = m_tokNumber;
    } else {
      element->kind = LvmConfigNode::kString;
      element->string = m_tokText;
      element->stringLength = m_tokLength;
    }
    *link = element;
    link = &element->next;
    t = Next();
    if (t == kCloseList) return kLvmOk;
    if (t != kComma) return Syntax("',' or ']' expected");
    // A value must follow the comma, so `[1,]` fails at the top of the loop, as does a nested
    // list.
    t = Next();
  }
}

const LvmConfigNode* FindLvmNode(const LvmConfigNode* first, const char* path) {
  if (!path) return nullptr;
  while (*path == '/') ++path;
  const LvmConfigNode* level = first;
  for (;;) {
    const char* slash = std::strchr(path, '/');
    const std::size_t n = slash ? static_cast<std::size_t>(slash - path) : std::strlen(path);
    const LvmConfigNode* found = nullptr;
    for (const LvmConfigNode* node = level; node; node = node->next) {
      if (node->key && node->keyLength == n && std::memcmp(node->key, path, n) == 0) {
        found = node;
        break;
      }
    }
    if (!found || !slash) return found;
    // Only the last path part may name a value. A trailing "/" finds nothing, since parsed keys
    // are never empty.
    if (found->kind != LvmConfigNode::kSection) return nullptr;
    level = found->child;
    path = slash + 1;
  }
}

}  // namespace fdisk
