/*
 * Ties an engine directory to the shared object wrapper, adding its Windows attributes and typed
 * access.
 */
#pragma once
#include "mounter/volumeManager/fileObjects/CTorvObject.h"

class CTorvDir : public CTorvObject {
 public:
  CTorvDir(const TORV::FileInfo& record, TORV::CFSObject* engine, CTorvObject* parent, CTorvVolume* volume)
      : CTorvObject(record, engine, parent, volume, kKindDir) {}

  // 0x10, or 0x12 when hidden.
  std::uint32_t windowsAttributes() const override {
    return hidden ? (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN) : FILE_ATTRIBUTE_DIRECTORY;
  }

  // Unchecked cast, and null once flush(true) has dropped the engine object.
  TORV::CDir* engineDir() const { return static_cast<TORV::CDir*>(engineObject); }
};
