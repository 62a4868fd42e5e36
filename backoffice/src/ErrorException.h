#pragma once
// Failures travel inside the client as exceptions; a RequestErrorException
// carries the status code that the public operation will answer.
#include <cstdint>
#include <exception>

namespace backoffice {

class ErrorException : public std::exception {
 public:
  ~ErrorException() override = default;
  virtual int32_t GetCode() const = 0;
};

class RequestErrorException : public ErrorException {
 public:
  explicit RequestErrorException(int32_t code) : m_code(code) {}
  const char* what() const noexcept override { return "XML http error"; }
  int32_t GetCode() const override { return m_code; }

 private:
  int32_t m_code;
};

}  // namespace backoffice
