/*
 * Checks how ArrowError renders its text and what it hands back. A table pins the wording for each
 * listed factory. The later tests wrap foreign objects through external(), recover them with
 * downcast, and confirm that an io error still carries the operating system's code.
 */
#include "platform/arrow/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace arrow {
namespace {

TEST(ArrowErrorTest, DisplayIsKindPrefixPlusMessage) {
  const struct {
    ArrowError error;
    std::string_view text;
  } kCases[] = {
      {ArrowError::schema("m"), "Schema error: m"},
      {ArrowError::invalid_argument("m"), "Invalid argument error: m"},
      {ArrowError::compute("m"), "Compute error: m"},
      {ArrowError::parse("m"), "Parser error: m"},
      {ArrowError::cast("m"), "Cast error: m"},
      {ArrowError::io("m"), "Io error: m"},
      {ArrowError::arithmetic_overflow("m"), "Arithmetic overflow: m"},
      {ArrowError::ipc("m"), "Ipc error: m"},
      {ArrowError::not_yet_implemented("m"), "Not yet implemented: m"},
      {ArrowError::divide_by_zero(), "Divide by zero error"},
      {ArrowError::memory("m"), "Memory error: m"},
      {ArrowError::dictionary_key_overflow(), "Dictionary key bigger than the key type"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Has to_string() but no what(), so it covers the other way external() can describe a wrapped
// object. The code field never reaches the text, so only downcast can show that it survived.
struct EngineError {
  int code;
  std::string text;
  std::string to_string() const { return "engine: " + text; }
};

TEST(ArrowErrorTest, ExternalGivesTheWrappedObjectBackUnchanged) {
  const ArrowError e = ArrowError::external(EngineError{42, "boom"});
  EXPECT_EQ(e.kind(), ArrowErrorKind::kExternal);
  EXPECT_EQ(e.to_string(), "External error: engine: boom");
  const EngineError* back = e.downcast<EngineError>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->code, 42);
  EXPECT_EQ(back->text, "boom");
  // Asking for a type other than the wrapped one gives null, not a reinterpreted pointer.
  EXPECT_EQ(e.downcast<std::runtime_error>(), nullptr);
  // Copies share the object, so a re-boxed error still finds the same one.
  const ArrowError copy = e;
  EXPECT_EQ(copy.downcast<EngineError>(), back);
  // Objects with what() are described by it.
  EXPECT_EQ(ArrowError::external(std::runtime_error("disk")).to_string(), "External error: disk");
  // Non-external errors carry nothing.
  EXPECT_EQ(ArrowError::schema("x").downcast<EngineError>(), nullptr);
}

TEST(ArrowErrorTest, IoErrorKeepsTheOsCode) {
  const ArrowError e =
      ArrowError::io("open failed", std::make_error_code(std::errc::no_space_on_device));
  // Comparing with std::errc takes the error category into account, not just the raw number.
  EXPECT_EQ(e.io_code(), std::errc::no_space_on_device);
}

}  // namespace
}  // namespace arrow
