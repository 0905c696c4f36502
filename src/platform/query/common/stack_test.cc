#include "platform/query/common/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/logical/simplify.h"
#include "platform/query/logical/unparse.h"
#include "platform/query/parser/parser.h"
#include "platform/query/physical/expr.h"

namespace query {
namespace {

// Runs `fn` on a thread with a 256 KiB stack, as small as a worker pool may give.
void on_small_stack(const std::function<void()>& fn) {
  struct Call {
    const std::function<void()>* fn;
  } call{&fn};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{256} << 10);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* c) -> void* {
                  (*static_cast<Call*>(c)->fn)();
                  return nullptr;
                },
                &call),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

size_t depth_sum(size_t n) {
  return with_stack_room([&]() -> size_t { return n == 0 ? 0 : 1 + depth_sum(n - 1); });
}

// The room reported on the main thread (where the tests run) never exceeds what its stack holds,
// and is short of it by at most the quarter of the limit kept for the arguments and environment.
TEST(StackTest, MainThreadRoomStaysInsideItsStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* addr = nullptr;
  size_t size = 0;
  size_t guard = 0;
  ASSERT_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  auto room = stack_remaining();
  ASSERT_TRUE(room.has_value());
  const uintptr_t low = reinterpret_cast<uintptr_t>(addr) + guard;
  // The frame's address is on the stack in every build (a local's may not be: the address
  // sanitizer can keep locals in heap blocks of its own, to catch their use after return).
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  ASSERT_GT(here, low);
  const uintptr_t real = here - low;
  EXPECT_LE(*room, real + 4096);  // the two frames differ by a few bytes
  EXPECT_GE(*room + size / 4 + (size_t{80} << 10), real);
}

TEST(StackTest, DeepRecursionMovesToFreshStacks) {
  size_t got = 0;
  on_small_stack([&] { got = depth_sum(200000); });
  EXPECT_EQ(got, 200000u);
}

struct Fixture {
  arrow::RecordBatch batch;
  DFSchema schema;
};

Fixture table() {
  arrow::Int64Builder b;
  for (int64_t v : {0, 5, 999, 2000}) b.append(v);
  b.append_null();
  auto schema = arrow::Schema::make({arrow::Field("i", arrow::DataType::int64(), true)});
  return {*arrow::RecordBatch::make(schema, {b.finish().value()}), DFSchema(*schema)};
}

// Every stage a filter passes through, on a small stack: parse and convert, coerce, simplify,
// plan, evaluate, unparse and read back; the trees are also dropped there.
void check_filter(const std::string& text, const std::vector<int64_t>& want) {
  static const auto registry = FunctionRegistry::with_builtins();
  const Fixture t = table();
  on_small_stack([&] {
    auto e = parse_filter(text, t.schema, registry);
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    auto c = coerce(*e, t.schema);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    SimplifyOptions options;
    options.in_filter = true;
    auto simple = simplify(*c, t.schema, options);
    ASSERT_TRUE(simple.has_value()) << simple.error().to_string();
    EXPECT_FALSE((*c)->to_string().empty());
    auto sql = expr_to_sql(**c);
    ASSERT_TRUE(sql.has_value()) << sql.error().to_string();
    auto again = parse_filter(*sql, t.schema, registry);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    auto again_coerced = coerce(*again, t.schema);
    ASSERT_TRUE(again_coerced.has_value());
    for (const ExprRef& x : {*c, *simple, *again_coerced}) {
      auto p = create_physical_expr(x, t.schema);
      ASSERT_TRUE(p.has_value()) << p.error().to_string();
      auto rows = selected_rows(**p, t.batch);
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      EXPECT_EQ(*rows, want);
      EXPECT_FALSE((*p)->to_string().empty());
    }
  });
}

std::string chain(const std::string& first, const std::string& op, const std::string& item, int n) {
  std::string s = first;
  for (int k = 1; k <= n; ++k)
    s += " " + op + " " + item + (item == "i > " ? std::to_string(k) : "");
  return s;
}

// The longest chains the parser accepts (2,000 operators to a statement).
TEST(StackTest, LongestOperatorChainsRunOnASmallStack) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"and", chain("i > 0", "AND", "i > ", 998), {2, 3}},
      {"or", chain("i > 0", "OR", "i > ", 998), {1, 2, 3}},
      {"plus", chain("i", "+", "i", 1998) + " > 0", {1, 2, 3}},
      {"minus", chain("i", "-", "1", 1998) + " > 0", {3}},
      {"mixed", chain("i", "*", "1", 999) + chain("", "+", "0", 998) + " > 5", {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_filter(c.text, c.want);
  }
}

// The parser's own tree of the longest chain renders back on a small stack.
TEST(StackTest, LongestChainRendersOnASmallStack) {
  auto e = sql::parse_expression(chain("i", "+", "i", 1999));
  ASSERT_TRUE(e.has_value()) << e.error().message;
  on_small_stack([&] { EXPECT_EQ(sql::to_sql(*e), chain("i", "+", "i", 1999)); });
}

TEST(StackTest, NestedParenthesesUpToTheParserLimitOnASmallStack) {
  on_small_stack([] {
    const auto nested = [](int n) { return std::string(n, '(') + "i > 0" + std::string(n, ')'); };
    auto ok = sql::parse_expression(nested(45));
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
    auto refused = sql::parse_expression(nested(60));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  });
}

}  // namespace
}  // namespace query
