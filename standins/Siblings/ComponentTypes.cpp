/*
 * Reads the existence answer's fields from its stored JSON on each call and anchors the record
 * interface's destructor.
 */
#include "SiblingInterfaces/ComponentTypes.h"
#include "Siblings/RecordText.h"

namespace zentorq {

IComponentRecord::~IComponentRecord() = default;

ProjectComponentExistingCheck::ProjectComponentExistingCheck(const QJsonObject& json) : m_json(json) {}
std::wstring ProjectComponentExistingCheck::GetId() const { return RecordText(m_json, "id"); }
std::wstring ProjectComponentExistingCheck::GetName() const { return RecordText(m_json, "name"); }
// A missing key or a non-boolean value, even the string "true", reads as false.
bool ProjectComponentExistingCheck::Exists() const { return m_json.value(QLatin1String("exists")).toBool(); }

} // namespace zentorq
