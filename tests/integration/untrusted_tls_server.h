/*
 * Runs a small TLS endpoint whose certificate clients have no reason to trust, so that a test can
 * see how they behave towards it. The constructor makes the certificate, binds a free loopback
 * port and only then starts the thread; that thread accepts one connection at a time, counts it,
 * attempts the handshake and closes it. The cancellable is what ends the loop: the destructor
 * triggers it and joins the thread before the listener is closed. Only the atomic counter changes
 * while both threads are running.
 */
#pragma once

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include "glib/gobject_ptr.h"

namespace qirelo::test {

// A TLS server on a loopback port, on a thread of its own, whose
// certificate it made itself when it started: valid for 127.0.0.1 and for
// the hour, but signed by nobody the system trusts. It takes each
// connection through the handshake and counts those that reached it; it
// never answers a request. Constructed and destroyed on one thread; its
// counter may be read from any.
class UntrustedTlsServer {
public:
    // Throws std::runtime_error if the certificate or the port cannot be had. Both failures come
    // before the thread starts, so no running thread is left behind when the destructor does not
    // run.
    UntrustedTlsServer() : cancellable_(g_cancellable_new()), listener_(g_socket_listener_new())
    {
        const std::string pem = selfSignedPem();
        GError* error = nullptr;
        certificate_.reset(g_tls_certificate_new_from_pem(pem.c_str(), -1, &error));
        // Takes ownership of the error, if there is one, so it is freed even when the throw below
        // leaves the constructor. On success it holds null, and error is still null for the listen
        // call.
        GErrorPtr certificateError(error);
        if (!certificate_)
            throw std::runtime_error("certificate: " + std::string(error->message));

        GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
        // Port 0 lets the system choose a free port, so several servers can run side by side. The
        // chosen port comes back in effective.
        GObjectPtr<GSocketAddress> any(g_inet_socket_address_new(loopback.get(), 0));
        GSocketAddress* effective = nullptr;
        if (!g_socket_listener_add_address(listener_.get(), any.get(), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                           nullptr, &effective, &error)) {
            GErrorPtr listenError(error);
            throw std::runtime_error("listen: " + std::string(error->message));
        }
        GObjectPtr<GSocketAddress> bound(effective);
        port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
        // Started last, since serve() uses the listener and the certificate at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~UntrustedTlsServer()
    {
        // Cancelling wakes an accept or a handshake that is blocking the thread; without it join()
        // could wait forever. The listener is closed only after the join, when the thread no
        // longer uses it.
        g_cancellable_cancel(cancellable_.get());
        thread_.join();
        g_socket_listener_close(listener_.get());
    }
    UntrustedTlsServer(const UntrustedTlsServer&) = delete;
    UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

    std::string address(const std::string& path = "") const
    {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Connections that began a handshake.
    int handshakes() const { return handshakes_; }

private:
    void serve()
    {
        while (!g_cancellable_is_cancelled(cancellable_.get())) {
            // Blocks until a client connects or the cancellable fires. Both a failed accept and a
            // cancelled one give null, and the loop condition then decides whether to go on.
            GObjectPtr<GSocketConnection> connection(
                g_socket_listener_accept(listener_.get(), nullptr, cancellable_.get(), nullptr));
            if (!connection)
                continue;
            GObjectPtr<GIOStream> tls(
                g_tls_server_connection_new(G_IO_STREAM(connection.get()), certificate_.get(), nullptr));
            if (!tls)
                continue;
            // Counted before the handshake, so a client that rejects the certificate still shows
            // up in handshakes().
            ++handshakes_;
            // The client refuses the certificate: the handshake fails here.
            g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), cancellable_.get(), nullptr);
            g_io_stream_close(tls.get(), nullptr, nullptr);
        }
    }

    // A fresh P-256 key and a certificate for 127.0.0.1 it signs itself,
    // both in PEM, the key as PKCS #8.
    static std::string selfSignedPem()
    {
        // Everything starts out null or empty, so the cleanup below works wherever the chain of
        // calls stops.
        gnutls_x509_privkey_t key = nullptr;
        gnutls_x509_crt_t certificate = nullptr;
        gnutls_datum_t certificatePem{}, keyPem{};
        std::string pem;
        const unsigned char serial[] = {0x01, 0x5e, 0x1f};
        in_addr loopback{};
        inet_pton(AF_INET, "127.0.0.1", &loopback);
        const std::time_t now = std::time(nullptr);
        // The calls are joined by &&, so the first failure skips the rest and leaves made false.
        // Order matters: the key must exist before it is set, and signing comes after all the
        // fields it covers.
        const bool made =
            gnutls_x509_privkey_init(&key) == 0 &&
            gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) ==
                0 &&
            gnutls_x509_crt_init(&certificate) == 0 && gnutls_x509_crt_set_version(certificate, 3) == 0 &&
            gnutls_x509_crt_set_serial(certificate, serial, sizeof serial) == 0 &&
            gnutls_x509_crt_set_activation_time(certificate, now - 3600) == 0 &&
            gnutls_x509_crt_set_expiration_time(certificate, now + 3600) == 0 &&
            gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, "127.0.0.1", 9) == 0 &&
            gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, &loopback, sizeof loopback,
                                                 GNUTLS_FSAN_SET) == 0 &&
            gnutls_x509_crt_set_key(certificate, key) == 0 &&
            gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0) == 0 &&
            gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &certificatePem) == 0 &&
            gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &keyPem) == 0;
        // Certificate and key go into one string because the constructor loads both from a single
        // PEM text.
        if (made) {
            pem.assign(reinterpret_cast<const char*>(certificatePem.data), certificatePem.size);
            pem.append(reinterpret_cast<const char*>(keyPem.data), keyPem.size);
        }
        // Reached on success and failure alike; the throw waits until everything is released.
        gnutls_free(certificatePem.data);
        gnutls_free(keyPem.data);
        if (certificate)
            gnutls_x509_crt_deinit(certificate);
        if (key)
            gnutls_x509_privkey_deinit(key);
        if (!made)
            throw std::runtime_error("cannot make a self-signed certificate");
        return pem;
    }

    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GSocketListener> listener_;
    GObjectPtr<GTlsCertificate> certificate_;
    std::uint16_t port_ = 0;
    // Atomic because the serving thread increments it while other threads read it through
    // handshakes().
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

}  // namespace qirelo::test
