// Finite-state-transducer maps from byte strings to unsigned 64-bit values: an acyclic
// automaton whose accepted strings are the keys and whose outputs, summed along a key's path,
// give its value. Built from keys in ascending byte order; the bytes are the stored form.
//
//   fst::MapBuilder b;  b.insert("apple", 3);  b.insert("banana", 7);
//   std::string bytes = b.finish();
//   auto map = fst::Map::open(bytes);          // checked; never reads outside the bytes
//   map->get("apple")                          // 3
//   map->for_each([](std::string_view key, uint64_t value) { ... return true; });
//
// Layout: 16 header bytes (version 3, map type 0), the nodes (every node below the nodes that
// lead to it; a node's address is its last byte), then the key count, the root address and a
// masked CRC-32C of everything before it. Address 0 is the empty final node.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fst {

template <class T>
using Result = std::expected<T, std::string>;

// The masked CRC-32C the footer stores: the checksum rotated right by 15, plus 0xA282EAD8.
uint32_t masked_crc32c(std::string_view bytes);

class MapBuilder {
 public:
  MapBuilder();
  ~MapBuilder();
  // Keys in strictly ascending byte order; a refused key leaves the builder as it was.
  Result<void> insert(std::string_view key, uint64_t value);
  // The map's bytes; the builder is spent.
  std::string finish();
  uint64_t len() const { return len_; }

 private:
  struct Transition {
    uint8_t input;
    uint64_t output;
    uint64_t target;
    friend bool operator==(const Transition&, const Transition&) = default;
  };
  struct Node {
    bool is_final = false;
    uint64_t final_output = 0;
    std::vector<Transition> trans;
    friend bool operator==(const Node&, const Node&) = default;
  };
  // A written node and its address; a bucket's cells are kept most recently used first.
  struct Registered {
    Node node;
    uint64_t address = 0;
    bool used = false;
  };
  struct Unfinished {
    Node node;
    bool has_last = false;
    uint8_t last_input = 0;
    uint64_t last_output = 0;
  };

  void compile_from(size_t depth);
  uint64_t compile(const Node& node);
  uint64_t write_node(const Node& node);
  void write(std::string_view bytes);

  std::vector<Unfinished> stack_;
  std::string out_;
  std::string previous_;
  bool has_previous_ = false;
  uint64_t len_ = 0;
  uint64_t last_addr_ = UINT64_MAX;
  // Nodes already written, so that equal suffixes are stored once.
  std::vector<std::array<Registered, 2>> registry_;
};

class Map {
 public:
  // Checks the header and footer (the checksum is read, not verified).
  static Result<Map> open(std::string bytes);

  uint64_t len() const { return len_; }
  uint64_t version() const { return version_; }
  const std::string& bytes() const { return bytes_; }
  uint64_t root() const { return root_; }

  // The value of `key`, absent when it is not a key; an error when a node is damaged.
  Result<std::optional<uint64_t>> get(std::string_view key) const;
  // Every (key, value) in ascending key order until `f` returns false.
  Result<void> for_each(const std::function<bool(std::string_view, uint64_t)>& f) const;

  // One decoded node, for walks of other automata alongside the map.
  struct NodeView {
    bool is_final = false;
    uint64_t final_output = 0;
    std::vector<uint8_t> inputs;
    std::vector<uint64_t> outputs;
    std::vector<uint64_t> targets;
  };
  Result<NodeView> node(uint64_t address) const;

 private:
  Map() = default;
  // The transition of `node` at `address` for `input`: (output, target), or absent.
  Result<std::optional<std::pair<uint64_t, uint64_t>>> step(uint64_t address, uint8_t input,
                                                            bool& is_final,
                                                            uint64_t& final_output) const;

  std::string bytes_;
  uint64_t version_ = 3;
  uint64_t len_ = 0;
  uint64_t root_ = 0;
  uint64_t nodes_end_ = 0;  // first byte after the nodes
};

}  // namespace fst
