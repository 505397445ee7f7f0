// Differential fuzzing of the device-page decoders: wherever the single-pass reader reads a page itself,
// the general decoder must read the very same page, resource for resource and member for member. A page
// the single-pass reader hands on is decoded by the general one anyway, so there is nothing to compare.
// Both also run under AddressSanitizer and UBSan, so an overrun or undefined step in either shows up.
#include "api/ApiRecords.h"
#include "api/MSPError.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void describe(const char* name, const MSPDeviceResponse& r) {
    std::fprintf(stderr, "%s: %d resources, next=%s\n", name, int(r.data.size()),
                 r.links && r.links->next ? qPrintable(*r.links->next) : "(none)");
    for (const MSPDeviceResource& d : r.data) {
        std::fprintf(stderr, "  id=%s type=%s attributes=%s server=%s\n", qPrintable(d.id), qPrintable(d.type),
                     d.attributes ? "yes" : "no", d.mdmServerId ? qPrintable(*d.mdmServerId) : "(none)");
        if (!d.attributes)
            continue;
        const MSPDeviceAttributes& a = *d.attributes;
        const std::pair<const char*, const std::optional<QString>*> members[] = {
            {"deviceModel", &a.deviceModel},
            {"color", &a.color},
            {"serialNumber", &a.serialNumber},
            {"status", &a.status},
            {"deviceCapacity", &a.deviceCapacity},
            {"imei", &a.imei},
            {"ethernetMacAddress", &a.ethernetMacAddress},
            {"wifiMacAddress", &a.wifiMacAddress},
            {"description", &a.description}};
        for (const auto& [key, value] : members)
            if (*value)
                std::fprintf(stderr, "    %s=%s\n", key, (*value)->toUtf8().toHex(' ').constData());
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader gets the fuzzer's own buffer, exactly as long as the input, so any read past it is caught.
    const QByteArray exact = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<MSPDeviceResponse> fast = decodeDeviceResponseFast(exact);

    const QByteArray copy(reinterpret_cast<const char*>(data), qsizetype(size));
    std::optional<MSPDeviceResponse> general;
    QString failure;
    try {
        general = decodeDeviceResponseGeneral(copy);
    } catch (const ApiFailure& e) {
        failure = e.text();
    }
    if (!fast)
        return 0;
    if (!general) {
        std::fprintf(stderr, "The single-pass reader read a page the general decoder refused: %s\n",
                     qPrintable(failure));
        describe("single-pass", *fast);
        std::abort();
    }
    if (!(*fast == *general)) {
        std::fprintf(stderr, "The decoders disagree.\n");
        describe("single-pass", *fast);
        describe("general", *general);
        std::abort();
    }
    return 0;
}
