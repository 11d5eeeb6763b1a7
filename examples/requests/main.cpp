// store-requests MD5 NAME: the object key and an upload policy for a file, each
// asked in the asynchronous and the blocking form, printed. The service's base
// address comes from PYLO_API_ENDPOINT, the token from PYLO_STORE_TOKEN.
// Exits 0 when both forms gave the same key and a policy each.
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "ZentOrqStoreService/PyloUploadPolicy.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>

#include <cstdio>
#include <memory>

namespace {

void Print(const QString& line) { std::printf("%s\n", line.toUtf8().constData()); }

QString Text(const std::wstring& text) { return QString::fromStdWString(text); }

// Blocks by running a local event loop until the reply emits finished. The reply must not have
// emitted it before this call: nothing would then quit the loop.
template <typename T>
void Wait(zentorq::CustomReply<T>* reply)
{
    QEventLoop loop;
    QObject::connect(reply, &zentorq::CustomReplyBase::finished, &loop, &QEventLoop::quit);
    loop.exec();
}

void PrintPolicy(const char* form, const std::shared_ptr<zentorq::PyloUploadPolicy>& policy)
{
    // A null policy is printed as none, which also keeps the dereferences below valid.
    if (!policy) {
        Print(QStringLiteral("%1 upload policy: none").arg(form));
        return;
    }
    Print(QStringLiteral("%1 upload policy: host %2, object key %3")
              .arg(form, Text(policy->Host()), Text(policy->ObjectKey())));
    for (const auto& [name, value] : policy->GetFormParameters())
        Print(QStringLiteral("    %1 = %2").arg(Text(name), Text(value)));
}

} // namespace

int main(int argc, char** argv)
{
    // The application object must exist before Wait runs an event loop.
    QCoreApplication app(argc, argv);
    // argc counts the program name, so 3 means exactly two arguments. Wrong usage exits with 2,
    // apart from the 1 for forms that disagree.
    if (argc != 3) {
        std::fprintf(stderr, "usage: store-requests MD5 NAME\n");
        return 2;
    }
    const std::wstring md5 = QString::fromLocal8Bit(argv[1]).toStdWString();
    const std::wstring name = QString::fromLocal8Bit(argv[2]).toStdWString();
    // An unset variable gives an empty token here, and the requests are still made.
    zentorq::UserService::SignIn(L"store-requests", qEnvironmentVariable("PYLO_STORE_TOKEN").toStdWString());
    const zentorq::PyloStoreClient client;

    // The pointer owns the reply until main returns, so the final comparison can still read its
    // result.
    std::unique_ptr<zentorq::CustomReply<std::wstring>> key(client.GetObjectKey(md5));
    Wait(key.get());
    Print(QStringLiteral("GetObjectKey: %1%2").arg(Text(key->Result()), Text(key->ErrorMessage())));
    const std::wstring keyByHttp = client.GetObjectKeyByHttp(md5);
    Print(QStringLiteral("GetObjectKeyByHttp: %1").arg(Text(keyByHttp)));

    std::unique_ptr<zentorq::CustomReply<std::shared_ptr<zentorq::PyloUploadPolicy>>> policy(
        client.GetUploadPolicy(md5, name));
    Wait(policy.get());
    PrintPolicy("GetUploadPolicy", policy->Result());
    if (!policy->ErrorMessage().empty())
        Print(QStringLiteral("    error: %1").arg(Text(policy->ErrorMessage())));
    const std::shared_ptr<zentorq::PyloUploadPolicy> policyByHttp = client.GetUploadPolicyByHttp(md5, name);
    PrintPolicy("GetUploadPolicyByHttp", policyByHttp);

    // Two failed requests could both give an empty key and compare equal, so an empty key counts
    // as disagreement. The policies need only be present: their hosts, keys and fields are not
    // compared with each other.
    const bool agreed = !keyByHttp.empty() && key->Result() == keyByHttp && policy->Result() && policyByHttp;
    return agreed ? 0 : 1;
}
