# What ZentOrqStoreService exports (DllExports.cmake): the client, the upload
# policy, its handler, the two handler template instances it derives from, and
# the registry instances the custom replies reach.
set(policy "std::shared_ptr<zentorq::PyloUploadPolicy>")
set(wstring "std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >")

exported_class(zentorq::PyloStoreClient COPYABLE VIRTUAL
  "GetObjectKey(${wstring} const&) const"
  "GetUploadPolicy(${wstring} const&, ${wstring} const&) const"
  "GetObjectKeyByHttp(${wstring} const&) const"
  "GetUploadPolicyByHttp(${wstring} const&, ${wstring} const&) const"
  "ConfigureAuthorization(QNetworkRequest&) const"
  "GetAuthorization(${wstring}&, ${wstring}&) const")
exported_class(zentorq::PyloUploadPolicy COPYABLE VIRTUAL
  "Host[abi:cxx11]() const"
  "ObjectKey[abi:cxx11]() const"
  "SetHost(${wstring} const&)"
  "SetObjectKey(${wstring} const&)"
  "SetFormParameter(${wstring} const&, ${wstring} const&)"
  "GetFormParameters[abi:cxx11]() const")
exported_class(zentorq::PyloUploadPolicyResponseHandler COPYABLE VIRTUAL
  "HandleData(QJsonValue const&)")
# HandleBody is pure in IResponseHandler: it has no symbol there.
exported_class("zentorq::IResponseHandler<${policy} >" COPYABLE VIRTUAL
  "Handle(QNetworkReply*, ${wstring}&)"
  "PrivateHandle(QNetworkReply*)")
exported_class("zentorq::PyloResponseHandler<${policy} >" COPYABLE VIRTUAL
  "HandleBody(QJsonObject const&)")

exported_members("zentorq::ResponseHandlerRegistry<${policy} >")
exported_members("zentorq::ResponseHandlerRegistry<${wstring} >")
