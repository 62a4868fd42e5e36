/*
 * Gives tests the captured log lines and error codes, emptied together by ClearLog.
 */
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace ldmtest {
std::vector<std::string>& LogLines();
std::vector<std::uint32_t>& ReportedErrors();
bool LogContains(const std::string& text);
void ClearLog();
}  // namespace ldmtest
