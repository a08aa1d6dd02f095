#include "mimetypes.h"

#include <QFile>
#include <QHash>
#include <QMimeDatabase>
#include <QPair>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVector>

#include <mutex>

#include <sys/stat.h>

namespace {

// What the database's default matching gives, except that content is read only from a regular
// file opened through `opener`: the database would open the path itself, which blocks on a
// FIFO and follows whatever link the name has become.
QString detect(const QFileInfo &file, const BeneathOpener &opener, bool nameless = false)
{
    QMimeDatabase db;
    if (opener.isResource() || file.isDir())
        return db.mimeTypeForFile(file).name();
    struct stat status;
    const QString path = file.absoluteFilePath();
    const bool known =
        opener.isBound() ? opener.stat(path, &status) : ::stat(QFile::encodeName(path).constData(), &status) == 0;
    if (known) {
        if (S_ISDIR(status.st_mode))
            return db.mimeTypeForName(QStringLiteral("inode/directory")).name();
        if (S_ISCHR(status.st_mode))
            return db.mimeTypeForName(QStringLiteral("inode/chardevice")).name();
        if (S_ISBLK(status.st_mode))
            return db.mimeTypeForName(QStringLiteral("inode/blockdevice")).name();
        if (S_ISFIFO(status.st_mode))
            return db.mimeTypeForName(QStringLiteral("inode/fifo")).name();
        if (S_ISSOCK(status.st_mode))
            return db.mimeTypeForName(QStringLiteral("inode/socket")).name();
    }
    ContainedFile content(opener, path);
    // With no pattern matching the name, the database would decide on the content alone:
    // asking for just that skips its glob matching, which builds a regular expression per pattern.
    if (nameless)
        return db.mimeTypeForData(&content).name();
    return db.mimeTypeForFileNameAndData(file.filePath(), &content).name();
}

// A glob pattern that is not a plain "*.suffix": it may depend on more than the name's tail.
struct ComplexPattern
{
    QString prefix; // lower-case literal text before the first wildcard
    QString suffix; // lower-case literal text after the last wildcard
    QString inner;  // the longest lower-case literal text between wildcards
    QString lastChars; // what the last character may be when a simple set ends the pattern; empty: anything
    QRegularExpression expression;
};

// The longest run of literal characters in a glob pattern, lower-case; empty when the pattern
// holds anything not understood here.
QString longestLiteral(const QString &pattern)
{
    QString best;
    QString run;
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('\\'))
            return QString();
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[')) {
            if (run.size() > best.size())
                best = run;
            run.clear();
            if (c == QLatin1Char('[')) {
                const int close = pattern.indexOf(QLatin1Char(']'), i + 2);
                if (close < 0)
                    return QString();
                i = close;
            }
            continue;
        }
        run.append(c);
    }
    if (run.size() > best.size())
        best = run;
    return best.toLower();
}

// The characters a pattern's last one may be, when it ends with a set of plain characters and
// ranges of digits or lower-case letters ("*.[1-9]"); empty otherwise.
QString lastCharacters(const QString &pattern)
{
    if (!pattern.endsWith(QLatin1Char(']')))
        return QString();
    const int open = pattern.lastIndexOf(QLatin1Char('['));
    if (open < 0 || open + 2 >= pattern.size())
        return QString();
    const QString set = pattern.mid(open + 1, pattern.size() - open - 2);
    if (set.isEmpty() || set.startsWith(QLatin1Char('!')) || set.startsWith(QLatin1Char('^')) ||
        set.contains(QLatin1Char('[')) || set.contains(QLatin1Char(']')) || set.contains(QLatin1Char('\\')))
        return QString();
    QString chars;
    for (int i = 0; i < set.size(); ++i) {
        if (i + 2 < set.size() && set.at(i + 1) == QLatin1Char('-')) {
            const QChar from = set.at(i);
            const QChar to = set.at(i + 2);
            const bool digits = from.isDigit() && to.isDigit();
            const bool letters = from >= QLatin1Char('a') && to <= QLatin1Char('z');
            if ((!digits && !letters) || from > to)
                return QString();
            for (ushort c = from.unicode(); c <= to.unicode(); ++c)
                chars.append(QChar(c));
            i += 2;
            continue;
        }
        if (set.at(i) == QLatin1Char('-'))
            return QString();
        chars.append(set.at(i));
    }
    // Matched ignoring case: the name's last character is compared lower-cased.
    return chars.toLower();
}

struct Pattern
{
    QString ending; // ".suffix" of a plain "*.suffix"; empty for any other pattern
    QRegularExpression expression;
    QString type;

    bool matches(const QString &name) const
    {
        return ending.isEmpty() ? expression.match(name).hasMatch() : name.endsWith(ending, Qt::CaseInsensitive);
    }
};

using TypedPattern = QPair<QString, QString>; // type name, glob pattern

// Every name pattern of every type. The "globs2" lists beside the database's caches hold them
// all in one small file per folder; asking each type instead parses a description file per
// type. The lists may only add patterns to what the database matches, never miss one, so they
// are used when every folder of the database has one that reads cleanly.
QVector<TypedPattern> namePatterns()
{
    QVector<TypedPattern> patterns;
    const QStringList folders = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("mime"),
                                                          QStandardPaths::LocateDirectory);
    bool complete = !folders.isEmpty();
    for (const QString &folder : folders) {
        QFile list(folder + QStringLiteral("/globs2"));
        if (!complete || !list.open(QIODevice::ReadOnly)) {
            complete = false;
            break;
        }
        while (!list.atEnd()) {
            QString line = QString::fromUtf8(list.readLine()).trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                continue;
            if (line.endsWith(QLatin1String(":cs")))
                line.chop(3);
            const QStringList fields = line.split(QLatin1Char(':'));
            if (fields.size() != 3 || fields.at(1).isEmpty() || fields.at(2).isEmpty() ||
                line.contains(QLatin1String("__NOGLOBS__"))) {
                complete = false;
                break;
            }
            patterns.append({fields.at(1), fields.at(2)});
        }
    }
    if (complete)
        return patterns;
    patterns.clear();
    const QList<QMimeType> types = QMimeDatabase().allMimeTypes();
    for (const QMimeType &type : types) {
        const QStringList globs = type.globPatterns();
        for (const QString &glob : globs)
            patterns.append({type.name(), glob});
    }
    return patterns;
}

class NameCache
{
public:
    NameCache()
    {
        for (const auto &typed : namePatterns()) {
            const QString &pattern = typed.second;
            const QString &typeName = typed.first;
            const QString tail = pattern.mid(2);
            const bool simple = pattern.startsWith(QLatin1String("*.")) && !tail.contains(QLatin1Char('*')) &&
                                !tail.contains(QLatin1Char('?')) && !tail.contains(QLatin1Char('['));
            if (simple) {
                // A plain "*.suffix" is an ending compared as text: compiling over a
                // thousand of them as expressions was most of the first listing's cost.
                m_patterns.append({pattern.mid(1), QRegularExpression(), typeName});
                m_components = qMax(m_components, tail.count(QLatin1Char('.')) + 1);
                continue;
            }
            m_patterns.append({QString(),
                               QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                                  QRegularExpression::CaseInsensitiveOption),
                               typeName});
            const int first = pattern.indexOf(QRegularExpression(QStringLiteral("[*?\\[]")));
            const int last = pattern.lastIndexOf(QRegularExpression(QStringLiteral("[*?\\]]")));
            m_complex.append({first < 0 ? pattern.toLower() : pattern.left(first).toLower(),
                              last < 0 ? QString() : pattern.mid(last + 1).toLower(), longestLiteral(pattern),
                              lastCharacters(pattern), m_patterns.last().expression});
            const ComplexPattern &added = m_complex.last();
            const int index = m_complex.size() - 1;
            if (!added.prefix.isEmpty())
                m_byFirst[added.prefix.at(0)].append(index);
            else if (!added.suffix.isEmpty())
                m_byLast[added.suffix.at(added.suffix.size() - 1)].append(index);
            else
                m_anyName.append(index);
        }
    }

    QString nameForFile(const QFileInfo &file, const BeneathOpener &opener)
    {
        if (!file.isFile())
            return detect(file, opener);
        const QString name = file.fileName();
        if (matchesComplexPattern(name))
            return detect(file, opener);
        QString key = tailKey(name);
        bool known = false;
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            const auto it = m_byTail.constFind(key);
            if (it != m_byTail.constEnd() && !it->isEmpty() && *it != nameless())
                return *it;
            known = it != m_byTail.constEnd();
            if (known)
                key = *it;
        }
        // Never under the lock: reading the content is a file open, and every listing of every
        // worker passes here.
        if (known)
            return detect(file, opener, key == nameless()); // the content decides
        const QString result = detect(file, opener);
        const QString decided = decidedByName(name, result);
        std::lock_guard<std::mutex> locker(m_mutex);
        m_byTail.insert(key, decided);
        return result;
    }

private:
    // Marks a tail that no pattern matches: only the content can decide.
    static const QString &nameless()
    {
        static const QString mark = QStringLiteral("/");
        return mark;
    }

    bool matchesComplexPattern(const QString &name) const
    {
        const QString lower = name.toLower();
        if (lower.isEmpty())
            return matchesAny(m_anyName, name, lower);
        return matchesAny(m_byFirst.value(lower.at(0)), name, lower) ||
               matchesAny(m_byLast.value(lower.at(lower.size() - 1)), name, lower) ||
               matchesAny(m_anyName, name, lower);
    }

    bool matchesAny(const QVector<int> &indexes, const QString &name, const QString &lower) const
    {
        for (const int index : indexes) {
            const ComplexPattern &pattern = m_complex.at(index);
            // Cheap tests first: the expression is the costly part of a listing's type look-up.
            if (!lower.startsWith(pattern.prefix) || !lower.endsWith(pattern.suffix) ||
                !lower.contains(pattern.inner))
                continue;
            if (!pattern.lastChars.isEmpty() && (lower.isEmpty() || !pattern.lastChars.contains(lower.at(lower.size() - 1))))
                continue;
            if (pattern.expression.match(name).hasMatch())
                return true;
        }
        return false;
    }

    // The last few dot-separated parts of the name with their leading dot, and how many:
    // every plain "*.suffix" pattern matches all names of one key or none of them.
    QString tailKey(const QString &name) const
    {
        int position = name.size();
        int dots = 0;
        while (dots < m_components) {
            const int dot = name.lastIndexOf(QLatin1Char('.'), position - 1);
            if (dot < 0)
                break;
            position = dot;
            ++dots;
        }
        return QString::number(dots) + (dots ? name.mid(position) : QString());
    }

    // The database settles on the name alone when exactly one type has a pattern that
    // matches it; only then is the answer good for every name with the same tail. The
    // patterns are matched here ignoring case, which can only count more types, never fewer, so
    // when none matches, the database finds none either.
    QString decidedByName(const QString &name, const QString &result) const
    {
        QString only;
        for (const Pattern &pattern : m_patterns) {
            if (pattern.type == only || !pattern.matches(name))
                continue;
            if (!only.isEmpty())
                return QString();
            only = pattern.type;
        }
        if (only.isEmpty())
            return nameless();
        if (only != result)
            return QString();
        const QList<QMimeType> byName = QMimeDatabase().mimeTypesForFileName(name);
        return byName.size() == 1 && byName.first().name() == result ? result : QString();
    }

    QVector<Pattern> m_patterns;
    QVector<ComplexPattern> m_complex;
    // Indexes into m_complex by the first character of the prefix, else by the last of the
    // suffix; patterns with neither are tried on every name.
    QHash<QChar, QVector<int>> m_byFirst;
    QHash<QChar, QVector<int>> m_byLast;
    QVector<int> m_anyName;
    int m_components = 1;
    std::mutex m_mutex;
    QHash<QString, QString> m_byTail; // empty value: name and content decide; nameless(): content alone
};

NameCache &cache()
{
    static NameCache instance;
    return instance;
}

} // namespace

namespace MimeTypes {

QString nameForFile(const QFileInfo &file, const BeneathOpener &opener)
{
    // Folders and special files never need the name patterns: building them reads the
    // description of every known type, which would otherwise land on the service's start.
    if (!file.isFile())
        return detect(file, opener);
    return cache().nameForFile(file, opener);
}

} // namespace MimeTypes
