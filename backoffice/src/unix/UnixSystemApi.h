#pragma once
// This system's implementation of the platform layer's file, clock and text
// operations; SystemApi forwards to it unchanged.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace backoffice::unix_api {

int FileOpen(const std::string& path, int access, int sharing, int disposition, int hidden);
int FileOpenStream(const std::string& path, const std::string& stream, int access, int sharing, int disposition,
                   int hidden);
void FileClose(int file);
int32_t FileSize(int file, uint32_t& size);
int32_t FileRead(int file, void* buffer, uint32_t count, uint32_t* read);
int32_t FileWrite(int file, const void* buffer, uint32_t count, uint32_t* written);
int32_t FileSeek(int file, int64_t offset, int origin);
int32_t FileSetSize(int file, uint64_t size);
int32_t FileFlush(int file);
int32_t FileDelete(const std::string& path);
int32_t FileLock(int file, uint64_t offset, uint64_t length, bool exclusive);
int32_t FileUnlock(int file, uint64_t offset, uint64_t length);
int32_t CurrentTime(int64_t* seconds);
int32_t CurrentDate(std::string& date);
// "YYYY-MM-DD" of a UTC time.
std::string FormatDate(std::time_t when);
int32_t FillBytes(void* buffer, size_t length, uint8_t value);
// One 16-bit unit per character: code points above U+FFFF and surrogate code
// points are refused rather than paired.
int32_t Utf8ToUtf16(const std::string& text, std::u16string& out);
int32_t Utf16ToUtf8(const std::u16string& text, std::string& out);

}  // namespace backoffice::unix_api
