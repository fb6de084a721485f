#include "kiln/http/server_conn.h"

namespace kiln::http {

namespace {

// The most of a file body read and written at once: 64 downloads hold 16 MiB between them.
constexpr uint64_t kFilePiece = 256 * 1024;

}  // namespace

// Sends a file body one piece after the other behind `data` (the header block, before the first
// piece). Each piece has the server's write time-out, so a client that stops reading is dropped
// like any other, and one that leaves ends the reply at the next write: the file closes with the
// last holder of `file`, and no worker is held meanwhile. Reads come from the page cache mostly;
// a piece is small enough that a read on the I/O thread does not hold up other connections long.
void Conn::sendFilePiece(std::shared_ptr<std::string> data, std::shared_ptr<FileBody> file, bool keep,
                         std::shared_ptr<DoneHook> done) {
  if (closed_ || srv_->stopped) {
    file.reset();
    done->Run();
    return doClose();
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(file->length, kFilePiece));
  const size_t head = data->size();
  data->resize(head + want);
  size_t got = 0;
  while (got < want) {
    auto n = file->file.ReadAt(file->offset + got, data->data() + head + got, want - got);
    // The header is out or going: a file that shrank or failed can only end the reply short.
    if (!n.ok() || *n == 0) {
      file.reset();
      done->Run();
      return doClose();
    }
    got += *n;
  }
  file->offset += want;
  file->length -= want;
  writeData(data, Clock::now() + srv_->opts.write_timeout,
            [self = shared_from_this(), data, file, keep, done](Error err) mutable {
              if (err) {
                file.reset();
                return done->Run();
              }
              if (file->length > 0) {
                data->clear();
                return self->sendFilePiece(std::move(data), std::move(file), keep, std::move(done));
              }
              file.reset();
              done->Run();
              self->endExchange(keep);
            });
}

}  // namespace kiln::http
