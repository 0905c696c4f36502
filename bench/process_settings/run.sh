#!/usr/bin/env bash
# The long run of the random checks under the engine's process settings, each setting in a
# process of its own (most are read once per process): the random round trips and scan requests
# under the encoders', readers', I/O scheduler's and sessions' settings, the random sequences
# under the zone-map and bloom-filter defaults, the vector checks under the centroid-graph
# setting, and the multivector searches under the over-fetch of their per-vector searches. A setting followed by !TEXT must be refused with TEXT; every other one must leave the
# answers as the exact models give them (see difftest/under_process_settings.py).
#
#   bench/process_settings/run.sh [SCAN_SEEDS] [SEQUENCE_SEEDS] [JOBS]   (default 2000 200 4)
#   BUILD=build/asan bench/process_settings/run.sh 200 20
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
scan_seeds=${1:-2000}
sequence_seeds=${2:-200}
jobs=${3:-4}
difftest=$root/src/torvo/dataset/difftest
settings="python3 $difftest/under_process_settings.py"
status=0
u64=18446744073709551615

$settings TORVO_DICT_ENCODING_THRESHOLD={0,1,2,254,255,256,100000,$u64,18446744073709551616,abc,-5,+20} \
  TORVO_DICT_ENCODING_THRESHOLD= TORVO_ENCODING_DICT_VALUES_COMPRESSION={none,zstd,lz4} \
  "TORVO_ENCODING_DICT_VALUES_COMPRESSION=fsst!fsst is not usable as a general buffer compressor" \
  "TORVO_ENCODING_DICT_VALUES_COMPRESSION=bogus!Unknown compression scheme: bogus" \
  TORVO_BINARY_MINIBLOCK_CHUNK_SIZE={0,1,2,7,64,65536,1048576,9223372036854775807,-1,x} \
  TORVO_READ_CACHE_REPETITION_INDEX={1,true,0,false,x} \
  -- "$build/src/torvo/file/testing/torvo_file_round_trip_test" \
  --gtest_filter=RandomRoundTrip.EveryTypeInEveryVersionReadsBackOrIsRefused || status=1

$settings TORVO_DICT_ENCODING_THRESHOLD={0,1,255,256,$u64,abc} \
  TORVO_ENCODING_DICT_VALUES_COMPRESSION={none,zstd} \
  TORVO_BINARY_MINIBLOCK_CHUNK_SIZE={0,1,7,9223372036854775807,-1,x} \
  TORVO_READ_CACHE_REPETITION_INDEX={1,x} TORVO_MAX_IOP_SIZE={0,1,7,4096,$u64} \
  "TORVO_MAX_IOP_SIZE=x!TORVO_MAX_IOP_SIZE must be an unsigned integer" \
  TORVO_DEFAULT_FRAGMENT_READAHEAD={0,1,$u64,x} TORVO_DEFAULT_IO_BUFFER_SIZE={0,1,4096,$u64,x} \
  TORVO_IO_THREADS={0,1,64} "TORVO_IO_THREADS=x!TORVO_IO_THREADS must be an unsigned integer" \
  TORVO_PROCESS_IO_THREADS_LIMIT={0,1,-5,x} TORVO_USE_LITE_SCHEDULER={,0,1} \
  TORVO_MEM_POOL_SIZE={0,1,x} TORVO_BYPASS_SPILLING={1,0,x} TORVO_MAX_TEMP_DIRECTORY_SIZE={0,1,x} \
  TORVO_SESSION_CACHE_SIZE={0,1,x} TORVO_UPLOAD_CONCURRENCY={0,1,x} \
  -- python3 "$difftest/scan_requests.py" "$build/src/torvo/dataset/torvo_scan_request_driver" \
  --seeds "$scan_seeds" --jobs "$jobs" || status=1

SEQUENCES_DEFAULT_INDEX_PARAMS=1 $settings TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE={1,2,3,$u64} \
  "TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE=0!zone capacity must be greater than zero" \
  "TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE=x!failed to parse TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE" \
  TORVO_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS={1,2,$u64} \
  "TORVO_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS=0!zone capacity must be greater than zero" \
  "TORVO_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS=x!failed to parse Torvo_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS" \
  TORVO_BLOOMFILTER_DEFAULT_PROBABILITY={0.5,1e-6} \
  "TORVO_BLOOMFILTER_DEFAULT_PROBABILITY=1!InvalidFpp" \
  "TORVO_BLOOMFILTER_DEFAULT_PROBABILITY=nan!must be between 0 and 1" \
  TORVO_MAX_IOP_SIZE=1 TORVO_DEFAULT_FRAGMENT_READAHEAD=$u64 TORVO_IO_THREADS=1 \
  TORVO_USE_LITE_SCHEDULER=1 "TORVO_MEM_POOL_SIZE=1!Resources exhausted" TORVO_BYPASS_SPILLING=1 \
  TORVO_SESSION_CACHE_SIZE=0 \
  -- python3 "$difftest/random_sequences.py" "$build/src/torvo/dataset/torvo_mutate_driver" \
  --seeds "$sequence_seeds" --jobs "$jobs" --no-shrink || status=1

VECTOR_OPTIONS_SEEDS=$((scan_seeds / 4)) TORVO_WORKER_BUILDS_SEEDS=$((sequence_seeds / 20 + 1)) \
  $settings TORVO_USE_HNSW_SPEEDUP_INDEXING={enabled,disabled,Enabled,} \
  -- "$build/src/torvo/dataset/torvo_dataset_test" \
  --gtest_filter='VectorOptionsRandom.*:WorkerBuildsRandom.Vector*' || status=1

$settings TORVO_XTR_OVERFETCH={0,1,2,10,100,4294967295,4294967296,x,+3} \
  -- "$build/src/torvo/dataset/torvo_dataset_test" \
  --gtest_filter='IndexedSearch.MultivectorSearchesGiveKRowsUnderAnyOverfetch' || status=1
exit $status
