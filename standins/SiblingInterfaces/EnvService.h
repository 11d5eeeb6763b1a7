#pragma once

#include "zentorqservice_export.h"

#include <string>

namespace zentorq {

class ZENTORQSERVICE_EXPORT EnvService {
public:
    // The component-store API base address: what SetPyloApiEndPoint set, else
    // PYLO_API_ENDPOINT, else http://127.0.0.1:8642/api.
    static std::wstring GetPyloApiEndPoint();
    static void SetPyloApiEndPoint(const std::wstring& endPoint);
};

} // namespace zentorq
