#pragma once

#include "relaybridge.h"

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace httplib {
class ContentReader;
struct Request;
struct Response;
} // namespace httplib

// Moves file content between a browser and a device in the device's own read and write
// steps, so that no file, however large, is ever held whole: downloads (with one HTTP
// range) and previews stream out as the browser takes them, uploads go in slices.
class WebFileTransfer
{
public:
    explicit WebFileTransfer(const RelayBridge *bridge) : m_bridge(bridge) {}

    enum class Disposition { Attachment, Preview };

    // Answers `request` with the file at `treePath` of the device `origin`, read with
    // `query` (empty for the file itself). Attachments are always downloads; previews are
    // shown inline only for types a browser cannot run as script in this origin.
    // `linkPath`: for a visitor of a public link, the linked item; the device then serves
    // only what lies beneath it.
    void send(const QString &origin, const QString &treePath, const QString &query, Disposition disposition,
              const httplib::Request &request, httplib::Response &response,
              const QString &linkPath = QString()) const;
    // Writes the request's body, `length` bytes, at `offset` of the file in write steps as
    // it arrives; offset 0 starts the file afresh, any other must be where the file ends
    // now. A body cut short leaves what arrived, in place.
    void receive(const QString &origin, const QString &treePath, qint64 offset, qint64 length,
                 const httplib::ContentReader &reader, httplib::Response &response,
                 const QString &linkPath = QString()) const;
    // A whole small file (a page, a script), read with `query`.
    bool readSmall(const QString &origin, const QString &treePath, QByteArray *content, QString *error,
                   const QString &query = QString()) const;

    static constexpr int readStep = 512 * 1024;
    static constexpr int writeStep = 512 * 1024;
    // Write steps of one upload in flight at once.
    static constexpr size_t writeWindow = 4;
    static constexpr int maxSmallFile = 4 * 1024 * 1024;

private:
    const RelayBridge *m_bridge;
};
