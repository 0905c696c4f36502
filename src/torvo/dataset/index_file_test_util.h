// Test help for index files stored by a table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"

namespace torvo::testing {

// Writes the file `file` of the index `index_name` again, its rows and global buffers as they
// were and `edit` applied to its schema metadata, and commits the index entry with the file's
// new size: the version that commit made.
Result<std::shared_ptr<Dataset>> rewrite_index_file_metadata(
    const std::shared_ptr<Dataset>& dataset, const std::string& index_name, const std::string& file,
    const std::function<void(std::map<std::string, std::string>&)>& edit);

}  // namespace torvo::testing
