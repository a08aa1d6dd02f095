#pragma once

#include "beneathopener.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <taglib/tfilestream.h>

#include <memory>

// An audio file for the tag reader, opened beneath its top folder. The reader picks the
// file's format by the name's suffix, so the stream keeps the name it was opened for.
class TagStream : public TagLib::FileStream
{
public:
    // Null when the file cannot be opened, lies outside, or is not a regular file.
    static std::unique_ptr<TagStream> open(const BeneathOpener &opener, const QString &path)
    {
        const int fd = opener.open(path, O_RDONLY, BeneathOpener::RegularFile);
        if (fd < 0)
            return nullptr;
        // The stream owns the descriptor from here on and closes it with itself.
        std::unique_ptr<TagStream> stream(new TagStream(fd, QFile::encodeName(path)));
        if (!stream->isOpen()) {
            ::close(fd);
            return nullptr;
        }
        return stream;
    }

    TagLib::FileName name() const override { return m_name.constData(); }

private:
    TagStream(int fd, const QByteArray &name) : TagLib::FileStream(fd, true), m_name(name) {}

    QByteArray m_name;
};
