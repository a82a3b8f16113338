/*
 * Builds the exceptions that carry a status word beside their text. The two formatting functions
 * print into a local buffer and throw, and the constructors then put a fixed text in place of a
 * null or empty one.
 */
#include <stdarg.h>
#include <stdio.h>

#include "platform/KxCore.h"

namespace KX {

namespace {

constexpr size_t kFormattedTextSize = 80;

const char* TextOr(const char* text, const char* fallback) {
  return text != nullptr && text[0] != '\0' ? text : fallback;
}

}  // namespace

// std::runtime_error must not be given a null pointer, so null becomes an empty text here.
Exception::Exception(long status, const char* text)
    : std::runtime_error(text != nullptr ? text : ""), status_(status) {}

ArgumentException::ArgumentException(long status, const char* text)
    : Exception(status, TextOr(text, "<KX::ArgumentError>")) {}

void ArgumentException::Throw(long status, const char* text) { throw ArgumentException(status, text); }

RuntimeException::RuntimeException(long status, const char* text)
    : Exception(status, TextOr(text, "<KX::RuntimeError>")) {}

void RuntimeException::Throw(long status, const char* text) { throw RuntimeException(status, text); }

void ThrowArgumentException(long status, const char* format, ...) {
  // Zeroed so that a null format leaves an empty text, which the constructor turns into
  // "<KX::ArgumentError>".
  char text[kFormattedTextSize] = {};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  // The local buffer may end with this throw because std::runtime_error keeps its own copy of the
  // text.
  throw ArgumentException(status, text);
}

void ThrowRuntimeException(long status, const char* format, ...) {
  char text[kFormattedTextSize] = {};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  throw RuntimeException(status, text);
}

}  // namespace KX
