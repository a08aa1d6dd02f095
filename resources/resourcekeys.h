/*
 * Declares the attribute key texts as C++17 inline variables, so every file that includes this
 * header shares one object per key. The identifier may change freely; the quoted text is what
 * peers match.
 */
#pragma once

#include <QString>

// Keys of a resource's attribute map. Peers read them by these names: never rename.
namespace ResourceKeys {
inline const QString keyBlockSize = QStringLiteral("blockSize");
inline const QString keyBytesAvailable = QStringLiteral("bytesAvailable");
inline const QString keyBytesFree = QStringLiteral("bytesFree");
inline const QString keyBytesTotal = QStringLiteral("bytesTotal");
inline const QString keyBytesUsed = QStringLiteral("bytesUsed");
inline const QString keyContentType = QStringLiteral("contentType");
// The preview code reads and writes this as a boolean, setting it to false once no picture could
// be made for the item.
inline const QString keyCover = QStringLiteral("cover");
inline const QString keyCreatedDate = QStringLiteral("createdDate");
inline const QString keyCustomAttributes = QStringLiteral("customAttributes");
inline const QString keyDescription = QStringLiteral("description");
inline const QString keyExists = QStringLiteral("exists");
inline const QString keyIsDir = QStringLiteral("isDir");
inline const QString keyIsExecutable = QStringLiteral("isExecutable");
inline const QString keyIsFile = QStringLiteral("isFile");
inline const QString keyIsReadable = QStringLiteral("isReadable");
inline const QString keyIsWritable = QStringLiteral("isWritable");
inline const QString keyLastModDate = QStringLiteral("lastModDate");
inline const QString keyLastReadDate = QStringLiteral("lastReadDate");
inline const QString keyLink = QStringLiteral("link");
inline const QString keyLinkData = QStringLiteral("linkData");
inline const QString keyNlink = QStringLiteral("nlink");
inline const QString keyParentExists = QStringLiteral("parentExists");
inline const QString keySize = QStringLiteral("size");
// The text ends in a capital "ID", unlike the identifier, and peers match the text exactly as
// written.
inline const QString keyStorageId = QStringLiteral("storageID");
inline const QString keyTitle = QStringLiteral("title");
} // namespace ResourceKeys
