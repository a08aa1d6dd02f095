/*
 * Runs an HTTPS REST endpoint on its own thread where devices check accounts, add users, fetch the
 * CA certificate, get a CSR signed and remove their key. start() issues a server certificate from
 * the authority, registers one POST handler per route and binds before starting the listener
 * thread; stop() ends that thread and joins it. Requests are recorded, with their bodies for the
 * five routes; browser traffic outside /rest/ is left out when a gateway is installed. m_mutex
 * guards the records, the device table and the marker flag because handlers run on the server's
 * threads. A successful checkAuth or addUser marks the user proven, which decides whether signCsr
 * links the device to that account.
 */
#include "restservice.h"

#include "webgateway.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrlQuery>

#include <httplib.h>
#include <openssl/pem.h>

#include <sys/socket.h>
#include <chrono>
#include <thread>

namespace {

// Caps each request body at 1,048,576 bytes, both through the library's limit and through the byte
// count kept while reading.
constexpr size_t maxPayload = 1024 * 1024;

QByteArray headerValue(const httplib::Request &request, const char *name)
{
    return QByteArray::fromStdString(request.get_header_value(name));
}

// "device:<id>": the id, or a null array when the header has another form.
QByteArray deviceIdOf(const httplib::Request &request)
{
    const QByteArray authorization = headerValue(request, "authorization");
    if (!authorization.startsWith("device:"))
        return {};
    // Example: "device:node7" yields "node7"; any other prefix, basic: included, yields a null
    // array.
    return authorization.mid(int(qstrlen("device:")));
}

void reply(httplib::Response &response, int status, const QByteArray &body, const char *marker)
{
    response.status = status;
    if (marker)
        response.set_header(marker, "true");
    // A 200 whose body starts with "-----" is served as a PEM file; everything else, error texts
    // included, is served as plain text.
    response.set_content(body.toStdString(), status == 200 && body.startsWith("-----") ? "application/x-pem-file"
                                                                                       : "text/plain");
}

// Returns null when the PEM does not parse; the caller owns the result and must free it.
X509 *readCertificate(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// Same as readCertificate, for a private key.
EVP_PKEY *readKey(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

} // namespace

// Owns the library server and the thread running its accept loop; the thread must be joined before
// this is destroyed, which stop() does.
struct RestService::Server
{
    std::unique_ptr<httplib::SSLServer> http;
    std::thread thread;
};

// Holds the route bodies; each POST closure keeps a copy and calls one member through a member
// pointer. Reads of m_markers and m_devices take the service's mutex.
struct RestHandlers
{
    RestService *service;

    const char *marker(const char *name) const
    {
        const std::lock_guard<std::mutex> lock(service->m_mutex);
        return service->m_markers ? name : nullptr;
    }

    // The header is "basic:" followed by base64 of user:password, split at the first colon so a
    // password may contain colons. A missing colon or an empty user name fails with 403. Success
    // marks the user proven for a later signCsr.
    void checkAuth(const httplib::Request &request, const RestService::Request &, httplib::Response &response) const
    {
        const QByteArray authorization = headerValue(request, "authorization");
        if (authorization.startsWith("basic:")) {
            const QString credentials =
                QString::fromUtf8(QByteArray::fromBase64(authorization.mid(int(qstrlen("basic:")))));
            const int colon = credentials.indexOf(QLatin1Char(':'));
            if (colon > 0 && service->m_accounts->check(credentials.left(colon), credentials.mid(colon + 1))) {
                service->m_accounts->noteProven(credentials.left(colon));
                return reply(response, 200, QByteArray(), marker("authentication-success"));
            }
        }
        reply(response, 403, "Authorization failed", nullptr);
    }

    void addUser(const httplib::Request &request, const RestService::Request &recorded,
                 httplib::Response &response) const
    {
        if (deviceIdOf(request).isNull())
            return reply(response, 403, "Device authorization expected", nullptr);
        // The body is URL-encoded; an empty password is passed on to the store as it is.
        const QUrlQuery form(QString::fromUtf8(recorded.body));
        const QString userName = form.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded);
        const QString password = form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
        if (userName.isEmpty())
            return reply(response, 400, "Expected user=...&password=...", nullptr);
        // An existing account gives 409; a new one counts as proven, just like a checked password.
        if (!service->m_accounts->add(userName, password))
            return reply(response, 409, "Account exists", nullptr);
        service->m_accounts->noteProven(userName);
        reply(response, 200, QByteArray(), marker("accountcreated-success"));
    }

    void getCa(const httplib::Request &request, const RestService::Request &, httplib::Response &response) const
    {
        if (deviceIdOf(request).isEmpty())
            return reply(response, 403, "Device authorization expected", nullptr);
        reply(response, 200, service->m_ca.certificate().toPem(), marker("cafile"));
    }

    void signCsr(const httplib::Request &request, const RestService::Request &recorded,
                 httplib::Response &response) const
    {
        const QByteArray deviceId = deviceIdOf(request);
        if (deviceId.isEmpty())
            return reply(response, 403, "Device authorization expected", nullptr);
        const QHash<QByteArray, QByteArray> &fields = recorded.form;
        // Both fields come from the multipart form read in the POST handler and must be present,
        // though only csr goes into the signing.
        if (!fields.contains("csr") || !fields.contains("user"))
            return reply(response, 400, "Expected the form fields csr and user", nullptr);
        QString error;
        const QByteArray csr = fields.value("csr");
        const QByteArray certificate = service->m_ca.signRequest(csr, &error);
        if (certificate.isEmpty())
            return reply(response, 400, error.toUtf8(), nullptr);
        const QSslCertificate issued(certificate, QSsl::Pem);
        const QStringList names = issued.subjectInfo(QSslCertificate::CommonName);
        {
            const std::lock_guard<std::mutex> lock(service->m_mutex);
            // Maps the device id to the issued certificate's first common name, replacing any
            // earlier entry for that id.
            service->m_devices.insert(QString::fromUtf8(deviceId), names.value(0));
        }
        // The form names the account without proving it: the device joins the account only
        // when its password was shown just before, as the node's sign-in does.
        const QString user = QString::fromUtf8(fields.value("user")).trimmed();
        if (service->m_accounts->recentlyProven(user)) {
            const QString origin = QString::fromLatin1(
                QCryptographicHash::hash(issued.toPem(), QCryptographicHash::Md5).toHex());
            service->m_accounts->linkDevice({QString::fromUtf8(deviceId), origin, names.value(0), user, QString()});
        } else {
            // A signing for an account not proven recently drops any earlier link of this device.
            service->m_accounts->unlinkDevice(QString::fromUtf8(deviceId));
        }
        reply(response, 200, certificate, marker("certfile"));
    }

    void removeKey(const httplib::Request &request, const RestService::Request &, httplib::Response &response) const
    {
        const QByteArray deviceId = deviceIdOf(request);
        if (deviceId.isEmpty())
            return reply(response, 403, "Device authorization expected", nullptr);
        // Both the account link and the device entry are dropped; a device that was never signed
        // still gets 200.
        service->m_accounts->unlinkDevice(QString::fromUtf8(deviceId));
        const std::lock_guard<std::mutex> lock(service->m_mutex);
        service->m_devices.remove(QString::fromUtf8(deviceId));
        // The node does not look at this reply beyond its status.
        response.status = 200;
        response.set_content("Key removed", "text/plain");
    }
};

RestService::RestService(const CertificateAuthority &ca, AccountStore *accounts)
    : m_ca(ca)
    , m_accounts(accounts)
{
}

RestService::~RestService()
{
    stop();
}

bool RestService::start(quint16 port, const QString &host)
{
    // Any running server is stopped first, so start() also serves as a restart, possibly on
    // another port.
    stop();
    // The certificate is issued for host plus the names in m_hostNames.
    const CertificateAuthority::Issued identity = m_ca.issue(QStringLiteral("kestrom-devcloud"), QStringList{host} + m_hostNames);
    X509 *cert = readCertificate(identity.certificate.toPem());
    EVP_PKEY *key = readKey(identity.key.toPem());
    if (!cert || !key) {
        X509_free(cert);
        EVP_PKEY_free(key);
        m_error = QStringLiteral("no service certificate");
        return false;
    }
    auto server = std::make_unique<Server>();
    server->http = std::make_unique<httplib::SSLServer>(cert, key);
    // The server context holds its own references.
    X509_free(cert);
    EVP_PKEY_free(key);
    // On failure the local server is destroyed; no thread has been started yet.
    if (!server->http->is_valid()) {
        m_error = QStringLiteral("TLS setup failed");
        return false;
    }
    httplib::SSLServer &http = *server->http;
    // One request per connection: stop() then never waits for idle keep-alive links.
    http.set_keep_alive_max_count(1);
    http.set_payload_max_length(maxPayload);
    // Not the library's SO_REUSEPORT: a second service on the same port must fail,
    // not share the port with the first one.
    http.set_socket_options([](int socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    using Handler = void (RestHandlers::*)(const httplib::Request &, const Request &, httplib::Response &) const;
    // Both the pre-routing check and the POST registrations use this table, so a path added here
    // is routed and recorded with its body.
    const QHash<QString, Handler> routes = {{QStringLiteral("/rest/checkauth"), &RestHandlers::checkAuth},
                                            {QStringLiteral("/rest/adduser"), &RestHandlers::addUser},
                                            {QStringLiteral("/rest/getca"), &RestHandlers::getCa},
                                            {QStringLiteral("/rest/signcsr"), &RestHandlers::signCsr},
                                            {QStringLiteral("/rest/removekey"), &RestHandlers::removeKey}};
    // The gateway installs its handlers on the same server before the routes below.
    if (m_gateway)
        m_gateway->install(http);
    // Anything else is counted on arrival; the routes count once the body is in. Browser
    // traffic to the gateway is not the node's and is not kept.
    const bool gateway = m_gateway != nullptr;
    http.set_pre_routing_handler([this, routes, gateway](const httplib::Request &request, httplib::Response &) {
        const QString path = QString::fromStdString(request.path);
        if (gateway && !path.startsWith(QLatin1String("/rest/")))
            return httplib::Server::HandlerResponse::Unhandled;
        // Non-POST requests and unknown paths are recorded here with an empty body; every path
        // returns Unhandled, so the library's routing still runs.
        if (request.method != "POST" || !routes.contains(path))
            record({QString::fromStdString(request.path), headerValue(request, "authorization"),
                    headerValue(request, "content-type"), QByteArray(), {}});
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Copied into each closure; it holds only a pointer to this service.
    const RestHandlers handlers{this};
    for (auto route = routes.cbegin(); route != routes.cend(); ++route) {
        const Handler handler = route.value();
        http.Post(route.key().toStdString(), [this, handlers, handler](const httplib::Request &request,
                                                                       httplib::Response &response,
                                                                       const httplib::ContentReader &reader) {
            Request recorded{QString::fromStdString(request.path), headerValue(request, "authorization"),
                             headerValue(request, "content-type"), QByteArray(), {}};
            size_t received = 0;
            // Returns false once the running total passes maxPayload, which tells the reader to
            // stop; a body of 1,048,577 bytes stops at the chunk that crosses the cap.
            const auto within = [&received](size_t length) {
                received += length;
                return received <= maxPayload;
            };
            if (request.is_multipart_form_data()) {
                QByteArray field;
                reader(
                    [&](const httplib::MultipartFormData &part) {
                        // Each part header starts a new empty field, and its data chunks append to
                        // it; a repeated field name starts over.
                        field = QByteArray::fromStdString(part.name);
                        recorded.form.insert(field, QByteArray());
                        return true;
                    },
                    [&](const char *data, size_t length) {
                        recorded.form[field].append(data, int(length));
                        return within(length);
                    });
            } else {
                reader([&](const char *data, size_t length) {
                    recorded.body.append(data, int(length));
                    return within(length);
                });
            }
            // Recorded before the handler runs, so a rejected request still appears in the list.
            record(recorded);
            (handlers.*handler)(request, recorded, response);
        });
    }

    const std::string address = host.toStdString();
    // Port 0 lets the system choose a free port, which is kept in m_port.
    if (port == 0) {
        const int bound = http.bind_to_any_port(address);
        if (bound <= 0) {
            m_error = QStringLiteral("cannot listen on %1").arg(host);
            return false;
        }
        m_port = quint16(bound);
    } else {
        if (!http.bind_to_port(address, port)) {
            m_error = QStringLiteral("cannot listen on %1:%2").arg(host).arg(port);
            return false;
        }
        m_port = port;
    }
    // Bound before the thread starts: clients may connect as soon as start() returns.
    server->thread = std::thread([&http] { http.listen_after_bind(); });
    // Moving the unique_ptr leaves the SSLServer where it is, so the thread's reference to http
    // stays valid.
    m_server = std::move(server);
    // The library's stop() does nothing before its loop runs, and a stop() that
    // came too early would leave the thread in accept() for ever.
    for (int waited = 0; !http.is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void RestService::stop()
{
    if (!m_server)
        return;
    // Ends the accept loop, then joins the thread before the server is freed.
    m_server->http->stop();
    if (m_server->thread.joinable())
        m_server->thread.join();
    m_server.reset();
    // m_port reads 0 whenever nothing is listening.
    m_port = 0;
}

void RestService::record(const Request &request)
{
    // Locked because handlers record from the server's threads while the owner reads.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.append(request);
}

QList<RestService::Request> RestService::requests() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A copy is returned so the caller can use it without holding the lock.
    return m_requests;
}

int RestService::requestCount() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

void RestService::clearRequests()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

QHash<QString, QString> RestService::devices() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices;
}

void RestService::setMarkersEnabled(bool enabled)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Applies to replies built afterwards; marker() reads the flag under the same lock.
    m_markers = enabled;
}
