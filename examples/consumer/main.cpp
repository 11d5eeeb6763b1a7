// Constructs the store client and the upload component from the installed
// headers and libraries, and makes one blocking request to a closed port.
#include "PyloUpload/PyloUploader.h"
#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/EnvService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "ZentOrqStoreService/PyloUploadPolicy.h"

#include <QCoreApplication>

#include <chrono>
#include <iostream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    zentorq::EnvService::SetPyloApiEndPoint(L"http://127.0.0.1:9/api");
    zentorq::ComponentCommonUtils::SetTimeout(std::chrono::seconds(5));
    const zentorq::PyloStoreClient client;
    zentorq::PyloUploader uploader(client);
    // Nothing listens there: the blocking form answers with an empty key.
    const bool empty = client.GetObjectKeyByHttp(L"00000000000000000000000000000000").empty();
    // The policy record is plain data, its members public.
    zentorq::PyloUploadPolicy policy;
    policy.m_host = L"http://127.0.0.1:9/store";
    if (policy.Host() != policy.m_host)
        return 1;
    std::cout << "consumer: client and uploader constructed; blocking request to a closed port "
              << (empty ? "gave no key, as expected" : "gave a key?!") << std::endl;
    return empty ? 0 : 1;
}
