// What one query's planning shares: the instant it started and a source of fresh names.
//
//   ExecutionProps props = ExecutionProps::starting_now();   // the clock is read here, once
//   props.query_start_ns()            nanoseconds since the Unix epoch (UTC); now() folds to it
//   props.alias_generator().next("__common_expr")   "__common_expr_1", then "_2" ...
// A default-constructed value starts at the Unix epoch with its own generator. Copies share the
// generator, so names stay unique across everything planned for the query.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace query {

class AliasGenerator {
 public:
  // "{prefix}_{n}" with n counting from 1; safe to call from several threads.
  std::string next(std::string_view prefix);

 private:
  std::atomic<int64_t> next_{1};
};

class ExecutionProps {
 public:
  ExecutionProps() : generator_(std::make_shared<AliasGenerator>()) {}
  explicit ExecutionProps(int64_t query_start_ns)
      : query_start_ns_(query_start_ns),
        started_(true),
        generator_(std::make_shared<AliasGenerator>()) {}
  static ExecutionProps starting_now();

  int64_t query_start_ns() const { return query_start_ns_; }
  // Whether a start time was given (else it is the epoch placeholder of a default value).
  bool started() const { return started_; }
  AliasGenerator& alias_generator() const { return *generator_; }

 private:
  int64_t query_start_ns_ = 0;
  bool started_ = false;
  std::shared_ptr<AliasGenerator> generator_;
};

}  // namespace query
