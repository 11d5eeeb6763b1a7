/*
 * Decides whether a signed browser upload may be stored, in two stages that share an UploadGrant.
 * CheckPostFields works on the form alone: it demands the required fields, matches the credential
 * scope, checks the signature, and only then decodes the policy and runs its conditions through
 * CheckCondition, which compares fields or narrows the size range. CheckPostContent later holds
 * the file's size and digest against that grant, so it needs one that CheckPostFields has filled.
 * A refusal comes back as an S3Error, a pass as an empty optional.
 */
#include "PyloStoreService/PostPolicyCheck.h"

#include "PyloStoreService/AsciiText.h"
#include "PyloStoreService/SigV4.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

namespace zentorq::storeservice {

namespace {

// CheckPostFields reads its fields with map::at, which throws on a missing name, so a field read
// that way has to be listed here.
constexpr const char* kRequiredFields[] = {"key",        "policy",           "x-amz-algorithm",
                                           "x-amz-date", "x-amz-credential", "x-amz-signature"};

S3Error Refuse(int status, const char* code, const QByteArray& message) { return S3Error{status, code, message}; }

// QJsonDocument wraps only an array or an object, hence the two branches; CheckCondition passes
// nothing else here.
S3Error ConditionFailed(const QJsonValue& condition)
{
    const QByteArray text = condition.isArray() ? QJsonDocument(condition.toArray()).toJson(QJsonDocument::Compact)
                                                : QJsonDocument(condition.toObject()).toJson(QJsonDocument::Compact);
    return AccessDenied("Invalid according to Policy: Policy Condition failed: " + text);
}

S3Error InvalidPolicy(const QByteArray& why) { return Refuse(400, "InvalidPolicyDocument", "Invalid Policy: " + why); }

// The value a condition's "$name" (or bare name) refers to; false when absent.
bool FieldValue(const UploadForm& form, const PolicyCheckSettings& settings, QString name, QByteArray* value)
{
    if (name.startsWith(QLatin1Char('$')))
        name.remove(0, 1);
    // UploadForm keeps its names in lower case, so a policy's "$Content-Type" finds its field only
    // once lowered.
    name = name.toLower();
    // The bucket comes from the settings, so a condition on it is tested against this service's
    // bucket even if the form sends a field of that name.
    if (name == QLatin1String("bucket")) {
        *value = settings.bucket;
        return true;
    }
    const auto it = form.fields.find(name.toStdString());
    if (it == form.fields.end())
        return false;
    *value = QByteArray::fromStdString(it->second);
    return true;
}

// Names the form field a condition accounts for, so that CheckPostFields can spot fields no
// condition mentions. It relies on CheckCondition having accepted the condition first: by then an
// object has exactly one entry and an array's field name begins with "$".
QString ConditionField(const QJsonValue& condition)
{
    if (condition.isObject()) {
        const QJsonObject object = condition.toObject();
        return object.isEmpty() ? QString() : object.begin().key().toLower();
    }
    const QJsonArray array = condition.toArray();
    // mid(1) drops the "$": ["eq", "$Key", "a"] gives "key".
    if (array.size() == 3 && array[0].toString().toLower() != QLatin1String("content-length-range"))
        return array[1].toString().mid(1).toLower();
    // A size range concerns no form field, so it yields an empty name.
    return QString();
}

// Empty when the condition holds. A malformed condition is answered as an invalid policy, a
// well-formed one that does not match as access denied. A well-formed size range cannot fail here;
// it only tightens *grant.
std::optional<S3Error> CheckCondition(const QJsonValue& condition, const UploadForm& form,
                                      const PolicyCheckSettings& settings, UploadGrant* grant)
{
    QByteArray actual;
    if (condition.isObject()) {
        const QJsonObject object = condition.toObject();
        if (object.size() != 1 || !object.begin().value().isString())
            return InvalidPolicy("Invalid Simple-Condition: value must be a string.");
        if (!FieldValue(form, settings, object.begin().key(), &actual) ||
            actual != object.begin().value().toString().toUtf8())
            return ConditionFailed(condition);
        return std::nullopt;
    }
    if (!condition.isArray())
        return InvalidPolicy("Invalid Condition.");
    const QJsonArray array = condition.toArray();
    // Any length but three leaves op empty, which the operator test below turns into an invalid
    // condition.
    const QString op = array.size() == 3 ? array[0].toString().toLower() : QString();
    if (op == QLatin1String("content-length-range")) {
        if (!array[1].isDouble() || !array[2].isDouble())
            return InvalidPolicy("Invalid content-length-range.");
        // Ranges narrow one another; the file is measured against them as it arrives.
        const double low = array[1].toDouble();
        const double high = array[2].toDouble();
        // With a limit of 100, the ranges 10 to 50 and 20 to 80 leave 20 to 50. Converting a
        // double beyond qint64's range is undefined, so from 9e18 on the lower bound becomes the
        // largest qint64 instead.
        if (low > 0)
            grant->minSize =
                std::max(grant->minSize, low >= 9e18 ? std::numeric_limits<qint64>::max() : static_cast<qint64>(low));
        // A negative upper bound becomes -1, which even an empty file exceeds, so CheckPostContent
        // then refuses whatever arrives. From 9e18 on, the bound leaves the limit already held as
        // it is.
        grant->maxSize = std::min(grant->maxSize, high < 0       ? qint64(-1)
                                                  : high >= 9e18 ? grant->maxSize
                                                                 : static_cast<qint64>(high));
        return std::nullopt;
    }
    if ((op != QLatin1String("eq") && op != QLatin1String("starts-with")) || !array[1].isString() ||
        !array[1].toString().startsWith(QLatin1Char('$')) || !array[2].isString())
        return InvalidPolicy("Invalid Condition.");
    if (!FieldValue(form, settings, array[1].toString(), &actual))
        return ConditionFailed(condition);
    const QByteArray expected = array[2].toString().toUtf8();
    // An empty prefix matches any value, but the field must still exist, since an absent one has
    // failed just above.
    const bool matches = op == QLatin1String("eq") ? actual == expected : actual.startsWith(expected);
    if (!matches)
        return ConditionFailed(condition);
    return std::nullopt;
}

} // namespace

// The target is written only after all 32 characters have passed, so a refused text leaves *md5 as
// it was.
bool NormaliseMd5(std::string_view text, std::string* md5)
{
    if (text.size() != 32)
        return false;
    for (const char c : text) {
        // isxdigit is undefined for most negative values, which a plain char above 0x7f can have;
        // hence the cast.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    // transform overwrites existing characters, so the string needs its full length first.
    md5->resize(32);
    std::transform(text.begin(), text.end(), md5->begin(), [](char c) { return LowerAscii(c); });
    return true;
}

QByteArray NormalisedMd5(const std::string& text)
{
    std::string md5;
    return NormaliseMd5(text, &md5) ? QByteArray(md5.data(), 32) : QByteArray();
}

// *grant is assigned only after the last check, so a refusal leaves it untouched.
std::optional<S3Error> CheckPostFields(const UploadForm& form, const PolicyCheckSettings& settings,
                                       const QDateTime& now, UploadGrant* grant)
{
    for (const char* name : kRequiredFields) {
        if (form.fields.count(name) == 0)
            return InvalidArgument(QByteArray("Bucket POST must contain a field named '") + name + "'.");
    }
    if (!form.hasFile)
        return InvalidArgument("POST requires exactly one file upload per request.");
    auto field = [&form](const char* name) { return QByteArray::fromStdString(form.fields.at(name)); };

    const QList<QByteArray> scope = field("x-amz-credential").split('/');
    const QByteArray amzDate = field("x-amz-date");
    if (scope.size() != 5 || scope[3] != "s3" || scope[4] != "aws4_request")
        return InvalidArgument("Invalid credential: expected ID/YYYYMMDD/REGION/s3/aws4_request.");
    if (scope[0] != settings.accessKeyId)
        return Refuse(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
    if (scope[2] != settings.region)
        return AccessDenied("Invalid credential: the region '" + scope[2] + "' is wrong; expecting '" +
                            settings.region + "'.");
    // A 16-character x-amz-date has the shape YYYYMMDDTHHMMSSZ and must open with the scope's day.
    // The day's own length is tested because an empty or shorter one would also count as a prefix.
    if (amzDate.size() != 16 || !amzDate.startsWith(scope[1]) || scope[1].size() != 8)
        return AccessDenied("Invalid credential: its date does not match x-amz-date.");

    const QByteArray policy = field("policy");
    // The string to sign of a POST upload is the base64 policy exactly as sent.
    const std::string signature = field("x-amz-signature").toLower().toStdString();
    // The signing key depends on the secret, the scope's day and the region, so each secret tried
    // needs its own expected signature.
    const auto signedWith = [&](const QByteArray& secretKey) {
        std::string expected;
        SigV4::AppendSignature(
            expected,
            SigV4::CachedSigningKey(SigV4::View(secretKey), SigV4::View(scope[1]), SigV4::View(settings.region)),
            SigV4::View(policy));
        return SigV4::ConstantTimeEqual(expected, signature);
    };
    // The current secret is tried first, the older ones only when it fails. With no older ones
    // none_of is true, and the post is refused.
    if (field("x-amz-algorithm") != SigV4::kAlgorithm ||
        (!signedWith(settings.secretKey) &&
         std::none_of(settings.olderSecretKeys.begin(), settings.olderSecretKeys.end(), signedWith)))
        return Refuse(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided. "
                      "Check your key and signing method.");

    // Bad base64, bad JSON and JSON that is not an object all get the same answer.
    const auto decoded = QByteArray::fromBase64Encoding(policy, QByteArray::AbortOnBase64DecodingErrors);
    const QJsonDocument document = QJsonDocument::fromJson(*decoded);
    if (!decoded || !document.isObject())
        return InvalidPolicy("Invalid JSON.");
    const QJsonObject root = document.object();
    const QDateTime expiration =
        QDateTime::fromString(root.value(QLatin1String("expiration")).toString(), Qt::ISODateWithMs);
    // A missing or non-string expiration reads as an empty text, which gives an invalid date and
    // ends here too.
    if (!expiration.isValid())
        return InvalidPolicy("Invalid 'expiration' value.");
    // A post checked at the very instant of expiration still passes.
    if (now > expiration)
        return AccessDenied("Invalid according to Policy: Policy expired.");
    if (!root.value(QLatin1String("conditions")).isArray())
        return InvalidPolicy("Missing 'conditions'.");

    UploadGrant granted;
    granted.maxSize = settings.maxSize;
    // These names need no condition; the policy cannot contain the signature that is computed over
    // it.
    std::set<std::string> covered{"policy", "x-amz-signature", "file"};
    for (const QJsonValue condition : root.value(QLatin1String("conditions")).toArray()) {
        if (std::optional<S3Error> refused = CheckCondition(condition, form, settings, &granted))
            return refused;
        // Reached only for an accepted condition, as ConditionField needs.
        covered.insert(ConditionField(condition).toStdString());
    }
    for (const auto& [name, value] : form.fields) {
        // rfind at position 0 is a prefix test: "x-ignore-a" passes without a condition.
        if (covered.count(name) == 0 && name.rfind("x-ignore-", 0) != 0)
            return AccessDenied("Invalid according to Policy: Extra input fields: " + QByteArray::fromStdString(name));
    }

    // Objects are content-addressed; any other key would never be found by its MD5.
    const QByteArray key = field("key");
    // "objects/" is 8 characters long, so mid(8) is the digest. NormalisedMd5 lowers it, and
    // comparing the result with the text as sent then refuses a key with upper-case digits.
    const QByteArray keyMd5 = key.startsWith("objects/") ? NormalisedMd5(key.mid(8).toStdString()) : QByteArray();
    if (keyMd5.isEmpty() || keyMd5 != key.mid(8))
        return InvalidArgument("The key must be objects/ followed by the lower-case MD5 of the content.");
    granted.md5 = keyMd5;
    *grant = granted;
    return std::nullopt;
}

// Both bounds are inclusive: a grant of 20 to 50 takes sizes 20 and 50 and refuses 19 and 51. Size
// comes before digest, so a file wrong in both is reported by its size.
std::optional<S3Error> CheckPostContent(const UploadForm& form, const UploadGrant& grant)
{
    if (form.fileSize < grant.minSize)
        return Refuse(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size");
    if (form.fileSize > grant.maxSize)
        return kEntityTooLarge;
    if (form.fileMd5 != grant.md5)
        return Refuse(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
    return std::nullopt;
}

} // namespace zentorq::storeservice
