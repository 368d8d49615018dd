// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "journal_priority.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The syslog priority of a warning, which the journal reads off the start
// of each line of a stream.
constexpr char warning_mark[] = "<4>";

bool mark_lines = false;
bool at_line_start = true;

// "DEVICE:INODE" in decimal, as the service manager writes it.
bool names_descriptor(const char* journal_stream, int descriptor) noexcept
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(journal_stream, &end, 10);
    if (end == journal_stream || *end != ':' || errno != 0)
        return false;
    const char* inode_text = end + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0' || errno != 0)
        return false;
    struct stat status;
    return fstat(descriptor, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// A lost or stuck journal costs the line, never the run.
void write_fully(iovec* parts, int count) noexcept
{
    while (count > 0) {
        const ssize_t written = writev(STDERR_FILENO, parts, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// Each piece is at most one line; the mark goes before the first piece of
// every line.
void write_marked(const char* text, std::size_t length) noexcept
{
    while (length > 0) {
        const void* line_end = std::memchr(text, '\n', length);
        const std::size_t piece =
            line_end ? static_cast<std::size_t>(static_cast<const char*>(line_end) - text) + 1 : length;
        iovec parts[] = {{const_cast<char*>(warning_mark), at_line_start ? sizeof warning_mark - 1 : 0},
                         {const_cast<char*>(text), piece}};
        write_fully(parts, 2);
        at_line_start = line_end != nullptr;
        text += piece;
        length -= piece;
    }
}

ssize_t write_stream(void* /*cookie*/, const char* text, std::size_t length) noexcept
{
    write_marked(text, length);
    return static_cast<ssize_t>(length);
}

} // namespace

void mark_diagnostics_for_journal() noexcept
{
    const char* journal_stream = std::getenv("JOURNAL_STREAM");
    if (!journal_stream || !names_descriptor(journal_stream, STDERR_FILENO))
        return;
    FILE* marked = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write_stream, nullptr, nullptr});
    if (!marked)
        return;
    // Unbuffered, as stderr is: each diagnostic leaves whole and at once.
    std::setvbuf(marked, nullptr, _IONBF, 0);
    stderr = marked;
    mark_lines = true;
}

void write_diagnostic(const char* text, std::size_t length) noexcept
{
    if (mark_lines) {
        write_marked(text, length);
        return;
    }
    iovec part{const_cast<char*>(text), length};
    write_fully(&part, 1);
}
