#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// What the fuzz targets share: the application object Qt needs, a scratch folder for targets
// that read files, and a way to stop with a message when a property does not hold.
namespace FuzzSupport {

// Creates the application object once. With `gui` the offscreen platform is used, so that
// pictures and fonts work without a display.
void ensureApplication(bool gui = false);

// A folder that lives as long as the process.
QString scratchDir();

// Writes `bytes` to `path`, replacing what was there.
void writeFile(const QString &path, const QByteArray &bytes);

// A name that no earlier input of this process used: some readers cache per file.
QString uniqueName(const QString &suffix);

// Prints the message and aborts, so that both the fuzzer and the replay report the input.
[[noreturn]] void fail(const char *what);

inline void require(bool condition, const char *what)
{
    if (!condition)
        fail(what);
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

} // namespace FuzzSupport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
