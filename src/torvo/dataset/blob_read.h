// How blob v2 columns read: as the descriptions their data files store (kind, position, size,
// blob_id, blob_uri), from which a reader reaches each value's bytes.
//
//   Schema read = with_blob_descriptions(projection);
#pragma once

#include "torvo/core/blob.h"
#include "torvo/core/schema.h"

namespace torvo {

inline void describe_blob_v2(Field& field) {
  if (!field.is_blob_v2()) return;
  to_blob_description(field);
  // The description's members are not table fields: no id of theirs may match one.
  for (Field& child : field.children) child.id = -1;
}

// The schema with its top-level blob v2 columns turned into their descriptions.
inline Schema with_blob_descriptions(Schema schema) {
  for (Field& f : schema.fields) describe_blob_v2(f);
  return schema;
}

}  // namespace torvo
