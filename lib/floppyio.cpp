// FloppyIO: see floppyio.h for the image layout and the roles of both sides.
#include "lib/floppyio.h"

#include <fcntl.h>
#include <ext/stdio_filebuf.h>

#include <ctime>
#include <vector>

#include "lib/clock.h"

static const double FLOPPY_POLL_PERIOD = 0.25;     // seconds between sync polls
static const int FLOPPY_DEFAULT_SYNC_TIMEOUT = 5;  // seconds

static const char* const MSG_IO_SEND = "I/O Stream reported no-good state while sending!";
static const char* const MSG_IO_RECEIVE = "I/O Stream reported no-good state while receiving!";
static const char* const MSG_IO_WAIT = "I/O Stream reported no-good state while waiting for sync!";
static const char* const MSG_TIMEOUT = "Timed-out while waiting for sync!";
static const char* const MSG_CREATE = "Error while creating floppy I/O file!";
static const char* const MSG_CREATE_NOCREATE =
    "Error while creating floppy I/O file, because it wasn't found even "
    "though F_NOCREATE was specified!";
static const char* const MSG_NOT_READY = "Stream is not ready!";

// The image read-write, created and emptied with `truncate`, with a
// close-on-exec descriptor that the buffer owns and closes. Null when the
// file cannot be opened.
static std::unique_ptr<std::streambuf> open_image(const char* filename, bool truncate) {
    int flags = O_RDWR | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0);
    int fd = open(filename, flags, 0666);
    if (fd < 0) return nullptr;
    return std::unique_ptr<std::streambuf>(
        new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::in | std::ios::out | std::ios::binary));
}

const char* FloppyIOException::what() const noexcept {
    what_text = err_message + ". Error code = " + std::to_string(err_code);
    return what_text.c_str();
}

FloppyIO::FloppyIO(const char* filename, int flags)
    : in_offset(0),
      in_size(0),
      out_offset(0),
      out_size(0),
      ctrl_in_offset(0),
      ctrl_out_offset(0),
      sync_wait(false),
      sync_timeout(FLOPPY_DEFAULT_SYNC_TIMEOUT),
      error_code(0),
      throw_errors((flags & F_THROW) != 0),
      image_size(FLOPPY_IMAGE_SIZE) {
    bool must_reset = (flags & F_NO_RESET) == 0;

    // The exception mask is set only after the open has succeeded: a failed
    // open goes through setError (and FloppyIOException), not ios failure.
    if (flags & F_NOCREATE) {
        file = open_image(filename, /*truncate=*/false);
        if (!file) {
            file = open_image(filename, /*truncate=*/true);
            if (file) must_reset = true;  // a brand-new image is zeroed whatever F_NO_RESET says
        }
    } else {
        file = open_image(filename, /*truncate=*/true);
    }
    // Without a file the stream starts bad, so the channel is not ready.
    stream.reset(new std::iostream(file.get()));
    if (!file) {
        setError(FLOPPY_ERR_CREATE, (flags & F_NOCREATE) ? MSG_CREATE_NOCREATE : MSG_CREATE);
        return;
    }
    if (throw_errors) {
        stream->exceptions(std::ios::failbit | std::ios::badbit);
    }

    in_size = FLOPPY_AREA_SIZE;
    out_size = FLOPPY_AREA_SIZE;
    if (flags & F_GUEST_SIDE) {
        out_offset = FLOPPY_AREA_SIZE;
        in_offset = 0;
        ctrl_in_offset = FLOPPY_CTRL_HOST_TO_GUEST;
        ctrl_out_offset = FLOPPY_CTRL_GUEST_TO_HOST;
    } else {
        out_offset = 0;
        in_offset = FLOPPY_AREA_SIZE;
        ctrl_out_offset = FLOPPY_CTRL_HOST_TO_GUEST;
        ctrl_in_offset = FLOPPY_CTRL_GUEST_TO_HOST;
    }
    sync_wait = (flags & F_SYNC_WAIT) != 0;
    sync_timeout = FLOPPY_DEFAULT_SYNC_TIMEOUT;

    if (must_reset) reset();
}

FloppyIO::~FloppyIO() {
    if (stream) {
        // Never let a stream exception escape the destructor.
        stream->exceptions(std::ios::goodbit);
        stream->flush();
    }
    stream.reset();
    file.reset();  // closes the image
}

bool FloppyIO::stream_good() const {
    return !stream->fail();  // fail() is true for failbit and for badbit
}

bool FloppyIO::ready() {
    return error_code == 0 && stream_good();
}

void FloppyIO::clear() {
    error_code = 0;
    error_text.clear();
    stream->clear();
}

int FloppyIO::setError(int code, std::string message) {
    error_code = code;
    if (error_text.empty()) {
        error_text = message;
    } else {
        error_text = message + " (" + error_text + ")";
    }
    if (throw_errors) throw FloppyIOException(code, message);
    return code;
}

void FloppyIO::reset() {
    if (!ready()) {
        setError(FLOPPY_ERR_NOT_READY, MSG_NOT_READY);
        return;
    }
    std::vector<char> zeros(image_size, 0);
    stream->seekp(0);
    stream->write(zeros.data(), image_size);
    stream->flush();
}

int FloppyIO::send(std::string data) {
    if (!ready()) return setError(FLOPPY_ERR_NOT_READY, MSG_NOT_READY);

    std::vector<char> block(out_size, 0);
    size_t count = data.size();
    if (count > static_cast<size_t>(out_size - 1)) count = out_size - 1;
    data.copy(block.data(), count);

    if (!stream_good()) return setError(FLOPPY_ERR_IO, MSG_IO_SEND);
    stream->seekp(out_offset);
    stream->write(block.data(), out_size);
    if (!stream_good()) return setError(FLOPPY_ERR_IO, MSG_IO_SEND);

    const char raised = 1;
    stream->seekp(ctrl_out_offset);
    stream->write(&raised, 1);
    stream->flush();

    if (sync_wait) {
        int rc = waitForSync(ctrl_out_offset, 0, sync_timeout);
        if (rc < 0) return rc;
    }
    return static_cast<int>(count);
}

int FloppyIO::receive(std::string* data) {
    if (!ready()) return setError(FLOPPY_ERR_NOT_READY, MSG_NOT_READY);

    if (sync_wait) {
        int rc = waitForSync(ctrl_in_offset, 1, sync_timeout);
        if (rc < 0) return rc;
    }
    if (!stream_good()) return setError(FLOPPY_ERR_IO, MSG_IO_RECEIVE);

    std::vector<char> block(in_size, 0);
    stream->seekg(in_offset);
    stream->read(block.data(), in_size);
    if (stream->bad()) return setError(FLOPPY_ERR_IO, MSG_IO_RECEIVE);
    if (stream->fail()) {
        // An image shorter than the layout (an existing file opened with
        // F_NOCREATE | F_NO_RESET): the missing bytes read as zeros.
        stream->clear();
    }

    const char lowered = 0;
    stream->seekp(ctrl_in_offset);
    stream->write(&lowered, 1);
    stream->flush();

    size_t len = 0;
    while (len < block.size() && block[len] != 0) len++;
    data->assign(block.data(), len);
    return static_cast<int>(len);
}

std::string FloppyIO::receive() {
    static std::string last_received;
    receive(&last_received);
    return last_received;
}

int FloppyIO::waitForSync(int offset, char value, int timeout) {
    const time_t deadline = time(nullptr) + timeout;
    for (;;) {
        if (timeout != 0 && time(nullptr) > deadline) {
            return setError(FLOPPY_ERR_TIMEOUT, MSG_TIMEOUT);
        }
        if (!stream_good()) return setError(FLOPPY_ERR_IO, MSG_IO_WAIT);

        char byte = 0;
        stream->seekg(offset);
        stream->read(&byte, 1);
        if (stream->fail() && !stream->bad()) {
            // Reading past the end of a short image: nothing is there yet.
            stream->clear();
            byte = 0;
        }
        if (byte == value) return 0;
        quern_sleep(FLOPPY_POLL_PERIOD);
    }
}
