// Answers GET /files with a stored file: whole, one byte range, or several as
// multipart/byteranges (RFC 9110), read from the storage's reader as the answer goes out.
#pragma once

#include <memory>

#include <httplib.h>

#include "storage/Storage.h"

namespace velqel {

// Answers `req` with the bytes of `file`, the ranges its Range header asks for when they can be
// served (at most 100, none beyond the file), else the whole file; 416 when no range lies
// within it.
void AnswerFile(const httplib::Request& req, httplib::Response& res, std::unique_ptr<FileReader> file);

}  // namespace velqel
