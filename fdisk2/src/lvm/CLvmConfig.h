#pragma once
// Tokenizer and parse tree of LVM2 metadata text: sections `key { ... }` and
// values `key = value`, where a value is a number, a string or a list of them.
// Nodes point into the text, which must outlive the tree.
#include "CLvmSet.h"

namespace fdisk {

struct LvmConfigNode {
  enum Kind : u32 { kSection, kNumber, kString, kArray, kEmptyArray };
  LvmConfigNode* next = nullptr;   // next sibling (or next list element)
  LvmConfigNode* child = nullptr;  // section contents or list elements
  const char* key = nullptr;       // null for list elements
  u32 keyLength = 0;
  u32 kind = kSection;
  i64 number = 0;
  const char* string = nullptr;  // without the quotes
  u32 stringLength = 0;

  bool KeyIs(const char* name) const;
  bool IsValue() const { return kind != kSection; }
};

class CLvmConfig : public TORV::UMemBased {
 public:
  // Nesting depth of sections the parser accepts.
  static constexpr u32 kMaxDepth = 64;

  ~CLvmConfig();
  // Parses text[0, length) (a zero byte ends it early). 0xA0001001 on a syntax
  // error (logged with its line), 0xA0001007 when memory runs out.
  Status Parse(const char* text, u32 length);
  const LvmConfigNode* Root() const { return m_root; }

 private:
  struct Block;
  enum Token : u32 { kEnd, kOpenSection, kCloseSection, kOpenList, kCloseList, kEquals, kComma,
                     kString, kNumber, kKey, kBad };
  Token Next();
  LvmConfigNode* NewNode();
  Status ParseItems(LvmConfigNode** first, u32 depth);
  Status ParseValue(LvmConfigNode* node);
  Status Syntax(const char* what);

  LvmConfigNode* m_root = nullptr;
  Block* m_blocks = nullptr;
  const char* m_pos = nullptr;
  const char* m_end = nullptr;
  u32 m_line = 1;
  Token m_prev = kEnd;
  // The token just read.
  const char* m_tokText = nullptr;
  u32 m_tokLength = 0;
  i64 m_tokNumber = 0;
  bool m_noMemory = false;
};

// Looks a node up by a path of keys separated by "/" (a leading "/" is
// ignored); at each level the first sibling with that key. Null when missing.
const LvmConfigNode* FindLvmNode(const LvmConfigNode* first, const char* path);

}  // namespace fdisk
