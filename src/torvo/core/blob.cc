/*
 * Builds the Arrow and engine forms of the two blob description structs, swaps a blob field for
 * the matching one, and picks the processor's SIMD level. A description is built as a chain: the
 * child list feeds the struct type, that feeds the Arrow field, and engine_field converts the
 * result. The pieces are function-local statics, so a first call builds what it depends on first,
 * and the returned references stay valid until static destruction at exit.
 */
#include "torvo/core/blob.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace torvo {

namespace {
using arrow::DataType;

Field engine_field(const arrow::Field& af) {
  // Fixed fields of known types: the conversion cannot fail.
  return Field::try_from_arrow(af).value();
}
}  // namespace

const std::vector<arrow::Field>& BLOB_DESCRIPTION_FIELDS() {
  static const std::vector<arrow::Field> fields = {
      arrow::Field("position", DataType::uint64(), true),
      arrow::Field("size", DataType::uint64(), true)};
  return fields;
}

const DataType& BLOB_DESCRIPTION_TYPE() {
  static const DataType type = DataType::struct_(BLOB_DESCRIPTION_FIELDS());
  return type;
}

const arrow::Field& BLOB_DESCRIPTION_ARROW_FIELD() {
  static const arrow::Field field("description", BLOB_DESCRIPTION_TYPE(), true,
                                  {{std::string(kBlobMetaKey), "true"}});
  return field;
}

const Field& BLOB_DESCRIPTION_FIELD() {
  static const Field field = engine_field(BLOB_DESCRIPTION_ARROW_FIELD());
  return field;
}

const std::vector<arrow::Field>& BLOB_V2_DESCRIPTION_FIELDS() {
  static const std::vector<arrow::Field> fields = {
      arrow::Field("kind", DataType::uint8(), false),
      arrow::Field("position", DataType::uint64(), false),
      arrow::Field("size", DataType::uint64(), false),
      arrow::Field("blob_id", DataType::uint32(), false),
      arrow::Field("blob_uri", DataType::utf8(), false)};
  return fields;
}

const DataType& BLOB_V2_DESCRIPTION_TYPE() {
  static const DataType type = DataType::struct_(BLOB_V2_DESCRIPTION_FIELDS());
  return type;
}

const arrow::Field& BLOB_V2_DESCRIPTION_ARROW_FIELD() {
  static const arrow::Field field(
      "description", BLOB_V2_DESCRIPTION_TYPE(), false,
      {{std::string(kBlobMetaKey), "true"}, {std::string(kPackedStructMetaKey), "true"}});
  return field;
}

const Field& BLOB_V2_DESCRIPTION_FIELD() {
  static const Field field = engine_field(BLOB_V2_DESCRIPTION_ARROW_FIELD());
  return field;
}

void to_blob_description(Field& field) {
  const Field* description = nullptr;
  // Version 2 is tested first, so a field for which both predicates hold gets the version 2
  // layout.
  if (field.is_blob_v2()) {
    description = &BLOB_V2_DESCRIPTION_FIELD();
  } else if (field.is_blob()) {
    description = &BLOB_DESCRIPTION_FIELD();
  } else {
    return;
  }
  field.logical_type = description->logical_type;
  field.children = description->children;
  // The metadata is replaced whole, not merged: entries the field carried before are gone.
  field.metadata = description->metadata;
}

SimdLevel simd_level_for(bool avx512f, bool avx512fp16, bool avx2) {
  // FP16 counts only on top of avx512f: (false, true, true) gives kAvx2.
  if (avx512f) return avx512fp16 ? SimdLevel::kAvx512Fp16 : SimdLevel::kAvx512;
  if (avx2) return SimdLevel::kAvx2;
  return SimdLevel::kNone;
}

SimdLevel SIMD_LEVEL() {
  static const SimdLevel level = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    bool avx512f = __builtin_cpu_supports("avx512f");
    bool avx2 = __builtin_cpu_supports("avx2");
    bool fp16 = false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 7, subleaf 0 reports AVX512-FP16 in EDX bit 23. The call returns 0 when the
    // processor has no such leaf, which leaves fp16 false.
    if (avx512f && __get_cpuid_count(7, 0, &a, &b, &c, &d)) fp16 = (d >> 23) & 1;
    return simd_level_for(avx512f, fp16, avx2);
#else
    return SimdLevel::kNone;
#endif
  }();
  return level;
}

}  // namespace torvo
