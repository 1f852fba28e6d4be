// DKIM signing checked by an independent verifier (python3-dkim, DNS answers given by the
// test) on mails received by the SMTP test server, and the key files that must be refused.
#include "mail/engine/mail_component.h"
#include "mail/mime/dkim.h"
#include "support/smtp_fixture.h"
#include "support/test_pki.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using mail::dkim::Signer;

// Makes a key with `openssl genpkey` (and the extra arguments) into `path`, mode 0600.
bool makeKey(const QString& path, const QStringList& args) {
    if (!testsupport::RunOpenssl(QStringList{"genpkey"} + args + QStringList{"-out", path}))
        return false;
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// Keys made once for the whole program.
struct Keys {
    QTemporaryDir dir;
    QString rsa, ed25519, rsa512, rsaOther;
    bool ok = false;
    Keys() {
        rsa = dir.filePath("rsa.pem");
        ed25519 = dir.filePath("ed.pem");
        rsa512 = dir.filePath("rsa512.pem");
        rsaOther = dir.filePath("other.pem");
        ok = makeKey(rsa, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}) &&
             makeKey(ed25519, {"-algorithm", "ed25519"}) &&
             makeKey(rsa512, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512"}) &&
             makeKey(rsaOther, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

struct Verdict {
    QString algorithm;
    bool valid = false;
    QString error;
    QString headers;
};

// Every signature of `message` as python3-dkim judges it, with `records` as the DNS.
QList<Verdict> verify(const QByteArray& message, const QStringList& records) {
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral(POSTIQUE_TEST_SERVERS_DIR "/dkim_verify.py")} +
                     records);
    python.write(message);
    python.closeWriteChannel();
    QList<Verdict> out;
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return out;
    }
    const QJsonArray list =
        QJsonDocument::fromJson(python.readAllStandardOutput())["signatures"].toArray();
    for (const auto& v : list) {
        const QJsonObject o = v.toObject();
        out.append({o["algorithm"].toString(), o["valid"].toBool(), o["error"].toString(),
                    o["headers"].toString()});
    }
    return out;
}

TEST(DkimTest, SignedMailsVerifyAfterTheSmtpServerReceivedThem) {
    ASSERT_TRUE(keys().ok);
    const auto& pki = testsupport::SharedTestPki();
    ASSERT_TRUE(pki.ok) << pki.error.toStdString();
    QTemporaryDir prefix;
    qputenv("VELMORA_PREFIX", prefix.path().toLocal8Bit());
    testsupport::MakeCertificateStore(prefix.path(), "my", {pki.aliceP12Legacy});
    testsupport::SmtpServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    const QString attachment = prefix.filePath("jingle.bin");
    {
        QFile f(attachment);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("\x00\x01\x02\xff jingle \r\n\r\n", 15));
    }

    QString error;
    const auto rsaOnly = Signer::Load({"example.test", "studio", keys().rsa, "", ""}, error);
    ASSERT_TRUE(rsaOnly) << error.toStdString();
    const auto both =
        Signer::Load({"Example.Test.", "s2026", keys().rsa, keys().ed25519, ""}, error);
    ASSERT_TRUE(both) << error.toStdString();
    const QStringList dns{"studio._domainkey.example.test=" + rsaOnly->rsaRecord(),
                          "s2026._domainkey.example.test=" + both->rsaRecord()};
    const QStringList dnsEd{"s2026-ed25519._domainkey.example.test=" + both->ed25519Record()};

    const QString longSubject =
        QStringLiteral("Conducteur de la matinale — émission spéciale élections régionales, "
                       "invités, chroniques et jingles à diffuser entre 6 h et 9 h");
    const struct {
        const char* name;
        bool smime, attach, ed25519, manyRecipients;
        QString subject, body;
    } cases[] = {
        {"plain", false, false, false, false, "Essai", "Bonjour\r\n"},
        {"S/MIME signed", true, false, false, false, "Signé", "Bonjour  \t à tous\r\n\r\n\r\n"},
        {"attachment, 8-bit text", false, true, false, false, "Pièce jointe",
         "Émission: ½ € ü\r\nligne avec espaces   \r\n"},
        {"long folded headers, two signatures", false, true, true, true, longSubject,
         QString(200, u'é') + "\r\n"},
        {"empty body", false, false, false, false, "Vide", ""},
    };
    int received = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mail::MailMessage m;
        m.setServer("127.0.0.1");
        m.setPort(server.port());
        m.setSenderName("Alice Dupont-Lefèvre");
        m.setSenderAddress("alice@example.test");
        m.addRecipients("Bob <bob@example.test>", 0);
        if (c.manyRecipients)
            for (int i = 0; i < 12; ++i)
                m.addRecipients(
                    QStringLiteral("Auditeur numéro %1 <auditeur%1@example.test>").arg(i), i % 2);
        m.setSubject(c.subject);
        m.setBody(c.body);
        if (c.attach) {
            ASSERT_EQ(m.addAttachment(attachment), 0);
        }
        if (c.smime) {
            ASSERT_TRUE(m.signerCertificate().findBySubject("alice@example.test",
                                                            mail::CurrentUserStore, "my"));
        }
        m.setDkimSigner(c.ed25519 ? both : rsaOnly);
        ASSERT_EQ(m.send(), 0) << m.lastErrorDescription().toStdString();
        ASSERT_TRUE(server.waitForMessages(++received));
        const QByteArray wire = server.messages().last().data;
        const QList<Verdict> verdicts = verify(wire, dns + (c.ed25519 ? dnsEd : QStringList()));
        ASSERT_EQ(verdicts.size(), c.ed25519 ? 2 : 1) << wire.left(3000).toStdString();
        for (const Verdict& v : verdicts) {
            SCOPED_TRACE(v.algorithm.toStdString());
            EXPECT_TRUE(v.valid) << v.error.toStdString() << "\n" << wire.left(3000).toStdString();
            EXPECT_TRUE(v.headers.startsWith("from:to:")) << v.headers.toStdString();
            EXPECT_TRUE(v.headers.contains("content-type")) << v.headers.toStdString();
        }
        if (c.ed25519) {
            EXPECT_EQ(verdicts.at(1).algorithm, "ed25519-sha256");
        }
        // A changed body no longer verifies: the verifier is not saying yes to everything.
        const QByteArray altered = QByteArray(wire).replace("Bonjour", "Bonsoir").append("x\r\n");
        EXPECT_FALSE(verify(altered, dns).value(0).valid);
        // So does a second From put above the signed one.
        EXPECT_FALSE(verify("From: x@evil.test\r\n" + wire, dns).value(0).valid);
    }
    qunsetenv("VELMORA_PREFIX");
}

TEST(DkimTest, PublishedKeyOfAnotherKeyDoesNotVerify) {
    ASSERT_TRUE(keys().ok);
    QString error;
    const auto signer = Signer::Load({"example.test", "studio", keys().rsa, "", ""}, error);
    const auto other = Signer::Load({"example.test", "studio", keys().rsaOther, "", ""}, error);
    ASSERT_TRUE(signer && other) << error.toStdString();
    QByteArray message = "From: a@example.test\r\nTo: b@example.test\r\nSubject: x\r\n\r\nHi\r\n";
    ASSERT_TRUE(signer->sign(message, 1700000000, error));
    EXPECT_FALSE(
        verify(message, {"studio._domainkey.example.test=" + other->rsaRecord()}).value(0).valid);
    EXPECT_EQ(mail::dkim::PublishedKey(signer->rsaRecord() + "; t=s"), signer->rsaPublicKey());
}

TEST(DkimTest, UnusableKeysAndNamesAreRefusedWithTheReason) {
    ASSERT_TRUE(keys().ok);
    QTemporaryDir dir;
    const QString open = dir.filePath("open.pem");
    QFile::copy(keys().rsa, open);
    QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QString encrypted = dir.filePath("encrypted.pem");
    ASSERT_TRUE(makeKey(encrypted, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                                    "-aes256", "-pass", "pass:secret"}));
    const QString garbage = dir.filePath("garbage.pem");
    {
        QFile f(garbage);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
        f.setPermissions(QFile::ReadOwner);
    }
    const QString link = dir.filePath("link.pem");
    QFile::link(keys().rsa, link);

    const struct {
        const char* name;
        mail::dkim::KeyFiles files;
        const char* expected; // a piece of the operator's text
    } cases[] = {
        {"missing file", {"example.test", "s", dir.filePath("none.pem"), "", ""}, "ne peut pas"},
        {"readable by others", {"example.test", "s", open, "", ""}, "chmod 600"},
        {"symbolic link", {"example.test", "s", link, "", ""}, "ne peut pas"},
        {"RSA below 1024 bits", {"example.test", "s", keys().rsa512, "", ""}, "512 bits"},
        {"Ed25519 key as the RSA key",
         {"example.test", "s", keys().ed25519, "", ""},
         "pas une clé RSA"},
        {"RSA key as the Ed25519 key",
         {"example.test", "s", keys().rsa, keys().rsa, ""},
         "Ed25519"},
        {"pass-phrase key", {"example.test", "s", encrypted, "", ""}, "chiffrée"},
        {"not a key", {"example.test", "s", garbage, "", ""}, "PEM"},
        {"selector with a header break",
         {"example.test", "s\r\nBcc: x", keys().rsa, "", ""},
         "sélecteur"},
        {"domain without a dot", {"localhost", "s", keys().rsa, "", ""}, "domaine"},
        {"domain with a space", {"exa mple.test", "s", keys().rsa, "", ""}, "domaine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(Signer::Load(c.files, error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.expected))) << error.toStdString();
    }
}

TEST(DkimTest, AlignmentWithTheSendersDomain) {
    const struct {
        const char* domain;
        const char* sender;
        bool aligned;
    } cases[] = {
        {"radio.example", "studio@radio.example", true},
        {"RADIO.example.", "studio@Radio.Example", true},
        {"radio.example", "studio@news.radio.example", true},
        {"news.radio.example", "studio@radio.example", false},
        {"dio.example", "studio@radio.example", false},
        {"radio.example", "studio@radio.example.org", false},
        {"radio.example", "no-at-sign", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail::dkim::Aligned(c.domain, c.sender), c.aligned)
            << c.domain << " " << c.sender;
}

TEST(DkimTest, RelaxedCanonicalForms) {
    // The examples of RFC 6376 §3.4.5 and the edges of the body rules.
    EXPECT_EQ(mail::dkim::RelaxedHeader("A: X"), "a:X\r\n");
    EXPECT_EQ(mail::dkim::RelaxedHeader("B : Y\t\r\n\tZ  "), "b:Y Z\r\n");
    EXPECT_EQ(mail::dkim::RelaxedHeader("Subject: a:  b"), "subject:a: b\r\n");
    const struct {
        QByteArray body, canonical;
    } bodies[] = {
        {" C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n"},
        {"", ""},
        {"\r\n\r\n", ""},
        {"no line end", "no line end\r\n"},
        {"a\r\n \t\r\nb\r\n \r\n", "a\r\n\r\nb\r\n"},
    };
    for (const auto& b : bodies)
        EXPECT_EQ(mail::dkim::RelaxedBody(b.body), b.canonical) << b.body.toStdString();
}

} // namespace
