/*
 * Joins a finished network reply to a typed result. The handler set on the object, or else the
 * registry's shared one for T, parses the reply once it finishes, and the outcome stays here for
 * the caller to read.
 */
#pragma once

#include "ResponseHandling/IResponseHandler.h"
#include "ResponseHandling/ResponseHandlerRegistry.h"
#include "SiblingInterfaces/CustomReplyBase.h"

#include <exception>
#include <memory>
#include <utility>

namespace zentorq {

// What an asynchronous request returns at once: the result and the error message
// arrive when the base emits finished(). The caller owns it.
template <typename T>
class CustomReply : public CustomReplyBase {
public:
    explicit CustomReply(QObject* parent = nullptr) : CustomReplyBase(parent) {}
    ~CustomReply() override = default;

    void SetResponseHandler(std::shared_ptr<IResponseHandler<T>> handler) { m_spResponseHandler = std::move(handler); }

    const T& Result() const { return m_result; }
    const std::shared_ptr<IResponseHandler<T>>& ResponseHandler() const { return m_spResponseHandler; }

protected:
    void OnReplyFinished() override
    {
        // The handler fills a local first, so a std::exception halfway leaves no partial result:
        // the catch block replaces any message already written and resets the result to an empty
        // T.
        try {
            T result = m_spResponseHandler ? m_spResponseHandler->Handle(m_pReply, m_errorMessage)
                                           : ResponseHandlerRegistry<T>::HandleReply(m_pReply, m_errorMessage);
            m_result = std::move(result);
        } catch (const std::exception&) {
            m_errorMessage = L"Unknown Error.";
            m_result = T();
        }
    }

private:
    std::shared_ptr<IResponseHandler<T>> m_spResponseHandler;
    T m_result{};
};

} // namespace zentorq
