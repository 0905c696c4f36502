// Stored numbers and settings at the edges of their range. Tables written by the engine (legacy,
// 2.0, 2.1 and 2.2 data files; B-tree, bitmap, zone-map, bloom-filter, label-list, JSON, n-gram,
// full-text, IVF flat/PQ/SQ/RaBitQ and HNSW indexes; deletions, stable row ids and a fragment-reuse
// record) are copied, one integer of one stored record is set to 0, 1, 2^31 - 1, 2^31, 2^32 - 1,
// 2^32, 2^61, 2^62, 2^63 - 1, 2^63 or 2^64 - 1 (2^61 and 2^62 are the counts of 8- and 4-byte
// values whose bytes come to 2^64), and a child process opens, counts, reads, scans, takes and
// searches the copy. Every read must end in an error or in the answer of the untouched table:
// a child killed by a signal, one that runs past the time limit, or one whose allocation goes
// past its address-space cap fails the run, with the field's path and the value.
//
// The records are found in their files and rewritten whole: the manifest and its index section,
// the transaction files, the data files' footers, offset tables, file descriptors and column
// records (with the encodings they wrap), a legacy file's metadata and footer, the index files
// (which are data files; a global buffer that holds the IVF model too) and the deletion files
// (4- and 8-byte words). Each protocol-buffer record's integer fields are found through its
// descriptor, down through nested messages, repeated fields, Any values and the byte fields
// that hold messages. The same reads also run on the untouched tables under each setting at its
// edges (environment settings, the store's block size, scan, take and search parameters; an
// append, a vector index build and a compaction under their own parameters), where an answer or
// an error is expected, never a crash. Under a position setting the reads whose arguments are
// offsets, lengths and counts (scan windows and sizes, takes of offsets, ranges, row ids and
// addresses, a fragment's range reads, takes and batch tasks, a search's k, probes, ef and
// refine factor, a full-text limit, a version checked out) run at its value, and each answer is
// held against the table's own rows: the right rows, or an error.
//
// With --absent the cases are instead the message-typed members of the same records (singular
// message fields and the message members of oneofs, at every depth the integers are found),
// each made absent in turn. A member whose absence the readers give a meaning
// (members_that_may_be_absent, boundary_cases.cc) may change the answers; any other is needed,
// and a read that answers differently without it, rather than refusing the record, fails the
// case as an answer made up from a default.
//
//   torvo_boundary_driver [--absent] [--sample N] [--seed S] [--jobs J] [--timeout SECONDS]
//                         [--list] [--only TEXT] [--work DIR] [--save DIR] [--pids FILE]
//     --sample N: N cases drawn with the seed from all of them (default: every case), each
//     record kind and each setting at least once; --only: the cases whose text holds TEXT;
//     --work: where the tables are written (kept, and taken again by a later run); --save:
//     where each failing case's table is copied; --pids: each child's process id and case, a
//     line each, to trace the per-process logs of the integer checks' build back to their cases.
//   torvo_boundary_driver --child DIR [--set NAME=VALUE]...   (the reads of one case)
//
// Output: one line per failing case ("case <text>: <what happened>"), lines "changed <text>:
// <op>" for reads that answered differently without an error, then a summary; exit status 1
// when a case failed.
//
// This file holds the command line and the run of the cases; boundary.h names the other parts
// (the records and their fields, the tables, the child's reads, the cases, the child processes).
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "torvo/dataset/difftest/boundary.h"

namespace boundary {
namespace {

int parent(int argc, char** argv) {
  std::optional<size_t> sample_size;
  uint64_t seed = 98;
  int jobs = 4, timeout = kSanitized ? 120 : 30;
  bool list = false, absent = false;
  std::string only;
  std::optional<fs::path> work, save;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto next = [&]() -> std::string {
      if (a + 1 >= argc) {
        std::cerr << "missing value after " << arg << "\n";
        std::exit(2);
      }
      return argv[++a];
    };
    if (arg == "--sample") sample_size = std::stoull(next());
    else if (arg == "--seed") seed = std::stoull(next());
    else if (arg == "--jobs") jobs = std::max(1, std::stoi(next()));
    else if (arg == "--timeout") timeout = std::stoi(next());
    else if (arg == "--list") list = true;
    else if (arg == "--absent") absent = true;
    else if (arg == "--only") only = next();
    else if (arg == "--work") work = next();
    else if (arg == "--save") save = next();
    else if (arg == "--pids") pids_out.open(next());
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  Fixture fx;
  char tmpl[] = "/tmp/torvo-boundary-XXXXXX";
  fx.root = work ? *work : fs::path(mkdtemp(tmpl));
  fs::create_directories(fx.root / "tables");
  for (const TableShape& shape : table_shapes()) {
    const fs::path dir = fx.root / "tables" / shape.name;
    if (!fs::exists(dir)) {
      auto written = write_table(dir, shape);
      if (!written) {
        std::cerr << "writing table " << shape.name << ": " << written.error().to_string() << "\n";
        return 2;
      }
    }
    fx.files[shape.name] = table_files(dir);
    for (const fs::path& rel : fx.files[shape.name]) {
      fx.records[{shape.name, rel}] = records_of(dir / rel, rel.string());
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) fx.every_file[shape.name].insert(fs::relative(e.path(), dir));
    }
  }
  fx.root = fx.root / "tables";
  std::vector<Case> cases = all_cases(fx);
  std::erase_if(cases, [&](const Case& c) { return c.absent != absent; });
  if (!only.empty()) {
    std::erase_if(cases, [&](const Case& c) { return c.text.find(only) == std::string::npos; });
  }
  const size_t total = cases.size();
  std::set<std::string> kinds;
  for (const Case& c : cases) kinds.insert(c.kind);
  if (sample_size) cases = sample(std::move(cases), *sample_size, seed);
  if (list) {
    for (const Case& c : cases) std::cout << c.text << "\n";
    std::cout << cases.size() << " of " << total << " cases, " << kinds.size() << " kinds\n";
    return 0;
  }
  const fs::path scratch = fx.root.parent_path() / "scratch";
  fs::create_directories(scratch);

  // The untouched tables' answers, and the same after each file is put together again with
  // nothing changed (the rewrite itself must keep the answers).
  int failed = 0;
  for (const TableShape& shape : table_shapes()) {
    Case plain;
    plain.table = shape.name;
    const fs::path copy = scratch / ("identity-" + shape.name);
    copy_table(fx.root / shape.name, copy);
    const Outcome o = run_child(copy, plain, timeout);
    if (!o.verdict.empty() || o.lines.empty() || o.lines.begin()->second.rfind("ok", 0) != 0) {
      std::cout << "case " << shape.name << " untouched: " << o.verdict << "\n";
      return 1;
    }
    for (const auto& [op, line] : o.lines) {
      if (line.rfind("ok", 0) != 0 && line.rfind("error\tNot supported", 0) != 0) {
        std::cout << "case " << shape.name << " untouched: " << op << " " << line << "\n";
        return 1;
      }
    }
    fx.baseline[shape.name] = o.lines;
    copy_table(fx.root / shape.name, copy);
    std::set<std::string> rewritten;
    for (const fs::path& rel : fx.files[shape.name]) {
      // One file of each kind: the kinds share their layouts.
      if (!rewritten.insert(file_kind(rel) + rel.extension().string()).second) continue;
      const auto records = records_of(copy / rel, rel.string());
      Bytes bytes = read_file(copy / rel);
      for (const Record& r : records) {
        if (r.type == nullptr) continue;
        auto m = parse_as(*r.type, r.bytes);
        bytes = r.rebuild(m->SerializeAsString());
        write_file(copy / rel, bytes);
        const Outcome same = run_child(copy, plain, timeout);
        if (same.lines != o.lines) {
          std::cout << "case " << shape.name << " " << r.name
                    << " rewritten unchanged answers differently: the rewrite is wrong\n";
          ++failed;
        }
        copy_table(fx.root / shape.name, copy);
        break;  // one record per file
      }
    }
  }
  if (failed) return 1;

  size_t changed = 0, errors = 0;
  std::vector<std::string> failures;
  std::mutex lock;
  size_t next = 0;
  size_t done = 0;
  // Each worker keeps a copy of one table, puts the changed file back after each case and
  // removes what the case's commit added.
  auto worker = [&](int slot) {
    const fs::path dir = scratch / ("case-" + std::to_string(slot));
    std::string loaded;
    while (true) {
      size_t i;
      {
        std::lock_guard g(lock);
        if (next >= cases.size()) return;
        i = next++;
      }
      const Case& c = cases[i];
      if (loaded != c.table) {
        copy_table(fx.root / c.table, dir);
        loaded = c.table;
      }
      if (c.field || c.word || c.number) {
        write_file(dir / c.file, mutated(fx.records.at({c.table, c.file})[c.record], c));
      }
      const Outcome o = run_child(dir, c, timeout);
      if (save && !o.verdict.empty()) {
        // The failing case's table, for running the reads again by hand.
        std::lock_guard g(lock);
        const fs::path kept = *save / std::to_string(i);
        fs::create_directories(kept.parent_path());
        fs::copy(dir, kept, fs::copy_options::recursive);
        std::cout << "saved " << kept.string() << "\n";
      }
      if (c.field || c.word || c.number)
        fs::copy_file(fx.root / c.table / c.file, dir / c.file,
                      fs::copy_options::overwrite_existing);
      std::vector<fs::path> added;
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && !fx.every_file[c.table].count(fs::relative(e.path(), dir))) {
          added.push_back(e.path());
        }
      }
      for (const auto& p : added) fs::remove(p);
      std::lock_guard g(lock);
      if (++done % 2000 == 0) std::cerr << done << " cases run\n" << std::flush;
      if (!o.verdict.empty()) {
        failures.push_back("case " + c.text + ": " + o.verdict);
        std::cout << failures.back() << "\n" << std::flush;
        continue;
      }
      const auto& base = fx.baseline[c.table];
      bool any_error = false;
      for (const auto& [op, line] : o.lines) {
        if (line.rfind("wrong", 0) == 0) {
          failures.push_back("case " + c.text + ": " + op + ": " + line.substr(6));
          std::cout << failures.back() << "\n" << std::flush;
          continue;
        }
        if (line.rfind("error", 0) == 0) {
          // A setting's refusals are listed: each must be a configuration error of the call.
          auto was = base.find(op);
          any_error = any_error || was == base.end() || was->second != line;
          if (!c.sets.empty() || !c.env.empty()) {
            if (was == base.end() || was->second != line) {
              std::cout << "refused " << c.text << ": " << op << ": " << line.substr(6, 160)
                        << "\n";
            }
          }
          continue;
        }
        auto it = base.find(op);
        if (it != base.end() && it->second != line && c.env.empty() && c.sets.empty()) {
          // An answer without a needed member was made up from a default.
          if (c.absent &&
              !members_that_may_be_absent().count(member_name(*c.field->back().field))) {
            failures.push_back("case " + c.text + ": " + op + ": answered without the member");
            std::cout << failures.back() << "\n" << std::flush;
            continue;
          }
          std::cout << "changed " << c.text << ": " << op << "\n";
          ++changed;
        }
      }
      errors += any_error;
      // Without the member every read answered as before: none of them needs it, or one took
      // a default that happened to match. Listed, for the reader of the run to judge.
      if (c.absent && !any_error && o.lines == base) std::cout << "unchanged " << c.text << "\n";
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) threads.emplace_back(worker, j);
  for (auto& t : threads) t.join();
  std::error_code ec;
  if (!work) fs::remove_all(fx.root.parent_path(), ec);
  std::cout << fmt::format(
      "{} cases of {}: {} failed, {} refused by at least one read, {} reads answered "
      "differently\n",
      cases.size(), total, failures.size(), errors, changed);
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace boundary

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    boundary::Settings settings;
    for (int a = 3; a + 1 < argc; a += 2) {
      if (std::string(argv[a]) != "--set") continue;
      const std::string s = argv[a + 1];
      const auto eq = s.find('=');
      settings.values[s.substr(0, eq)] = s.substr(eq + 1);
    }
    return boundary::child(argv[2], settings);
  }
  return boundary::parent(argc, argv);
}
