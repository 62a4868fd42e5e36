#pragma once
// The engine's host for the programs that open one volume on their own (the
// developer tools, metasnap): the process's memory, text and clock managers,
// and a log that keeps its lines for the program to show.
#include "enginehost/CTORVMemoryManager.h"
#include "enginehost/CTORVStringManager.h"
#include "enginehost/CTORVTimeManager.h"
#include "enginehost/CollectedLog.h"
#include "unixfs/api/PlatformRecord.h"

struct ToolHost {
  CTORVMemoryManager& memory = CTORVMemoryManager::instance();
  CTORVStringManager& strings = CTORVStringManager::instance();
  CTORVTimeManager& time = CTORVTimeManager::instance();
  CollectedLog log;
  api::PlatformRecord Record() { return {&memory, &strings, &log, nullptr, &time}; }
};
