// A validating pass over protocol-buffer bytes, run before the runtime parse so that a broken
// message is refused with the reason and the place where it broke.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "torvo/core/error.h"

namespace torvo::encoding {

// Walks `bytes` as one `message` by the wire rules of the stored messages, without building
// anything: keys, wire types of the known fields, skipped unknown fields (groups included),
// lengths, UTF-8 of strings and a nesting budget of `depth` levels (each nested message, map
// entry or skipped group takes one). A failure is an IO error "failed to decode Protobuf
// message: " followed by "Message.field: " for each enclosing field, innermost first, and the
// reason. `message` must live as long as the process (generated types do): what the walk needs
// of each type is worked out once and kept.
Result<void> check_wire(std::span<const uint8_t> bytes, const google::protobuf::Descriptor& message,
                        int depth = 100);

// check_wire for the generated message type `Message`, in the form the framed-message readers
// (io::read_message) take as their check.
template <class Message>
Result<void> check_wire_of(std::span<const uint8_t> bytes) {
  return check_wire(bytes, *Message::descriptor());
}

// The type of a stored message that is decoded by hand (no generated class), for check_wire:
// `file` is the text form of a FileDescriptorProto declaring it (it may import the well-known
// types), `name` the message's full name. Built once per name into a pool that lives as long
// as the process; a description that does not build is a fault of the caller and aborts.
const google::protobuf::Descriptor& described_type(std::string_view file, std::string_view name);

}  // namespace torvo::encoding
