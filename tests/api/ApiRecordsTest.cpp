/*
 * Checks how the API's answers for devices, servers and tokens become records, which bodies are
 * refused with an ApiFailure, and how error texts read. Device tests often wrap a resource in a
 * page, decode it and pass it to makeDevice, so they cover decoder and conversion in one step. The
 * device page decoders are also held against each other: the single-pass one may decline a page by
 * returning nothing, while decodeDeviceResponse must give the same outcome as the general one. The
 * tests share no state and can run in any order.
 */
#include "api/ApiRecords.h"
#include "api/InternetDateTime.h"
#include "api/MSPError.h"

#include <gtest/gtest.h>

namespace {
// The extra text is pasted after the closing bracket of the list, so it must bring its own leading
// comma: {} and ,"links":{} give {"data":[{}],"links":{}}. Neither part is checked, which lets
// tests build broken pages as well.
QByteArray page(const QByteArray& resources, const QByteArray& extra = {}) {
    return "{\"data\":[" + resources + "]" + extra + "}";
}

// Uses EXPECT rather than ASSERT, which needs a function returning void. After a failed check
// value(0) and value_or still hand back default objects, so the caller's own checks run on and
// report too.
MSPDevice onlyDevice(const QByteArray& resource) {
    const MSPDeviceResponse response = decodeDeviceResponse(page(resource));
    EXPECT_EQ(response.data.size(), 1);
    auto device = makeDevice(response.data.value(0));
    EXPECT_TRUE(device.has_value());
    return device.value_or(MSPDevice{});
}
} // namespace

TEST(ApiRecords, TextOrNumberMembersAcceptTextsAndWholeNumbersOnly) {
    // N/A marks a value refused as unreadable. 12345678901234567 lies above 2^53
    // (9007199254740992), where a double would turn it into 12345678901234568.
    // 92233720368547758070 is ten times the largest signed 64-bit number, so it falls outside the
    // range whose digits are kept.
    struct Case {
        const char* json;
        const char* storage;
    } cases[] = {
        {"256", "256"},
        {"-3", "-3"},
        {"\"256GB\"", "256GB"},
        {"12.5", "N/A"},
        {"null", "N/A"},
        {"true", "N/A"},
        {"[\"1\"]", "N/A"},
        {"{}", "N/A"},
        // Whole numbers are kept digit for digit across the whole 64-bit range, past what a double holds.
        {"12345678901234567", "12345678901234567"},
        {"256.0", "256"},
        {"92233720368547758070", "N/A"},
    };
    for (const Case& c : cases) {
        const MSPDevice d = onlyDevice(
            QByteArray("{\"id\":\"A\",\"type\":\"orgDevices\",\"attributes\":{\"deviceCapacity\":") + c.json + "}}");
        EXPECT_EQ(d.storage, QString::fromLatin1(c.storage)) << c.json;
    }
    // A number is accepted for a MAC address as well. The empty model stays empty instead of
    // turning into "Unknown", which a device without a model gets.
    const MSPDevice d =
        onlyDevice(R"({"id":"A","type":"orgDevices","attributes":{"wifiMacAddress":112233,"deviceModel":""}})");
    EXPECT_EQ(d.wifiMac, QStringLiteral("112233"));
    EXPECT_EQ(d.model, QString()) << "an empty text is a value, not an absence";
}

// The API sends "imei" and "ethernetMacAddress" as lists of texts; a list is read in both page decoders and
// by the single-device read.
TEST(ApiRecords, TextListsAreJoinedAndOtherListsGiveNothing) {
    // One element that is not a text empties the whole result: ["1",2] gives nothing rather than
    // "1". Outside a list a whole number still counts as text.
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {R"(["123456789012345","123456789012346"])", "123456789012345, 123456789012346"},
        {R"(["3567"])", "3567"},
        {"[]", ""},
        {"\"3567\"", "3567"},
        {"356789012345678", "356789012345678"},
        {R"(["1",2])", ""},
        {R"([null])", ""},
        {R"([["1"]])", ""},
    };
    // The plus turns each lambda into a plain function pointer. Each lambda has a type of its own,
    // and the braced list needs pairs of one type.
    const auto readers = {
        std::pair{"imei", +[](const MSPDevice& d) { return d.imei; }},
        std::pair{"ethernetMacAddress", +[](const MSPDevice& d) { return d.ethernetMac; }},
    };
    for (const auto& [key, read] : readers) {
        for (const Case& c : cases) {
            const QByteArray resource = QByteArray(R"({"id":"A","type":"orgDevices","attributes":{"meid":["1"],")") +
                                        key + "\":" + c.json + "}}";
            EXPECT_EQ(read(onlyDevice(resource)), QString::fromLatin1(c.text)) << key << " " << c.json;
            EXPECT_EQ(read(makeDevice(decodeDeviceResponseGeneral(page(resource)).data.value(0)).value_or(MSPDevice{})),
                      QString::fromLatin1(c.text))
                << key << " " << c.json;
        }
    }
    const auto detail = decodeDeviceDetailResponse(
        R"({"data":{"attributes":{"imei":["1","2"],"ethernetMacAddress":["a4:c3","a4:c4"]}}})");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->imei, QStringLiteral("1, 2"));
    EXPECT_EQ(detail->ethernetMacAddress, QStringLiteral("a4:c3, a4:c4"));
}

// An out-of-range number is an unreadable value of its member, wherever it stands; only a malformed number
// fails the answer.
TEST(ApiRecords, OutOfRangeNumbersAreUnreadableValuesNotBrokenPages) {
    // A double ends near 1.8e308, so 1e400 and -1e309 are too large for it, and 1e-400 is too
    // small to differ from zero. Such numbers stand here in device members, inside a list and
    // outside the data altogether; the serial number and the page around them must survive.
    const MSPDeviceResponse r = decodeDeviceResponse(
        R"({"meta":{"total":-1e309},"data":[{"id":"A","type":"orgDevices","attributes":{"deviceCapacity":1e400,)"
        R"("batteryCycles":1e400,"serialNumber":"S1","imei":[1e-400],"wifiMacAddress":-1e400}}],"links":{"next":null}})");
    ASSERT_EQ(r.data.size(), 1);
    const MSPDevice d = makeDevice(r.data[0]).value();
    EXPECT_EQ(d.serialNumber, QStringLiteral("S1"));
    EXPECT_EQ(d.storage, QStringLiteral("N/A"));
    EXPECT_EQ(d.imei, QString());
    EXPECT_EQ(d.wifiMac, QString());
    // Where the member itself is required, such a number fails like any other number would.
    EXPECT_THROW(decodeDeviceResponse(R"({"data":[{"id":1e400,"type":"t"}]})"), ApiFailure);
    EXPECT_THROW(decodeDeviceResponse(R"({"data":[],"links":1e400})"), ApiFailure);
    EXPECT_THROW(decodeTokenResponse(R"({"access_token":"a","expires_in":1e400})"), ApiFailure);
    // Malformed numbers are still invalid JSON, with the offset Qt reports.
    for (const char* body :
         {R"({"data":[],"x":1e})", R"({"data":[],"x":-})", R"({"data":[],"x":1e400x})", R"({"data":[],"x":01e400})"})
        EXPECT_THROW(decodeDeviceResponse(body), ApiFailure) << body;
    // Needs the exception's text, which EXPECT_THROW does not give. The first number is well
    // formed though out of range; the cut literal "tru" after it is what breaks the JSON.
    try {
        decodeDeviceResponse(R"({"data":[],"a":1e400,"b":tru})");
        ADD_FAILURE() << "a broken literal after the number must still fail";
    } catch (const ApiFailure& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("invalid JSON at offset"))) << qPrintable(e.text());
    }
}

TEST(ApiRecords, DeviceWithoutAttributesIsLeftOutButTheWholePageFailsOnABadResource) {
    // The three resources have no attributes, a number in their place, and an empty object. The
    // first two decode but give no device; the empty object is enough for one, filled with
    // defaults.
    const MSPDeviceResponse response = decodeDeviceResponse(page(
        R"({"id":"A","type":"orgDevices"},{"id":"B","type":"orgDevices","attributes":7},{"id":"C","type":"orgDevices","attributes":{}})"));
    ASSERT_EQ(response.data.size(), 3);
    EXPECT_FALSE(makeDevice(response.data[0]));
    EXPECT_FALSE(makeDevice(response.data[1]));
    const auto c = makeDevice(response.data[2]);
    ASSERT_TRUE(c);
    // Without a serial number the resource's id takes its place.
    EXPECT_EQ(c->serialNumber, QStringLiteral("C"));
    EXPECT_EQ(c->model, QStringLiteral("Unknown"));
    EXPECT_EQ(c->color, QStringLiteral("Standard"));
    EXPECT_EQ(c->mdmStatus, QStringLiteral("UNKNOWN"));
    EXPECT_EQ(c->orderNumber, QStringLiteral("N/A"));
    EXPECT_EQ(c->source, QStringLiteral("N/A"));
    EXPECT_EQ(c->sourceId, QString());

    // One bad resource or link throws away the whole page: the caller gets an exception, not a
    // partial list. Compare the link below: null counts as no next page and is accepted, while the
    // number 5 is refused.
    const char* failing[] = {
        R"({"data":[{"id":"A"}]})",                   // no type
        R"({"data":[{"id":1,"type":"orgDevices"}]})", // id not text
        R"({"data":[7]})",                            // element not an object
        R"({"data":{}})",                             // data not a list
        R"({"links":{}})",                            // no data
        R"({"data":[],"links":[]})",                  // links not an object
        R"({"data":[],"links":{"next":5}})",          // next not text
        R"(not json)",
    };
    for (const char* body : failing)
        EXPECT_THROW(decodeDeviceResponse(body), ApiFailure) << body;
    EXPECT_NO_THROW(decodeDeviceResponse(R"({"data":[],"links":{"next":null}})"));
}

TEST(ApiRecords, AssignedServerIdPrefersRelationshipsThenAttributesThenResource) {
    // The first case passes over a relationship whose data is null and takes the next one. In the
    // third the relationship's S1 beats the attribute's S2. In the fourth the id 4 is a number and
    // not usable, so the member of the resource itself, S3, is the last resort. Relationships that
    // are no object are ignored instead of failing the page.
    struct Case {
        const char* resource;
        std::optional<QString> expected;
    } cases[] = {
        {R"({"id":"A","type":"t","attributes":{},"relationships":{"deviceManagementService":{"data":null},"mdmServer":{"data":{"id":"S1"}}}})",
         QStringLiteral("S1")},
        {R"({"id":"A","type":"t","attributes":{"mdmServerId":"S2"}})", QStringLiteral("S2")},
        {R"({"id":"A","type":"t","attributes":{"mdmServerId":"S2"},"relationships":{"assignedServer":{"data":{"id":"S1"}}}})",
         QStringLiteral("S1")},
        {R"({"id":"A","type":"t","attributes":{},"mdmServerId":"S3","relationships":{"mdmServer":{"data":{"id":4}}}})",
         QStringLiteral("S3")},
        {R"({"id":"A","type":"t","attributes":{},"relationships":"none"})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(onlyDevice(c.resource).assignedServerId, c.expected) << c.resource;
}

TEST(ApiRecords, DatesNeedTimeAndZone) {
    // 1709288430 seconds is 10:20:30 UTC on that day; the fraction adds 123 milliseconds, and the
    // offset +01:00 puts the moment 3600 seconds earlier. 2024 is a leap year, yet it has no 30
    // February, so that text is refused rather than moved on to March.
    struct Case {
        const char* text;
        qint64 msecs; // -1: no date
    } cases[] = {
        {"2024-03-01T10:20:30Z", 1709288430000},
        {"2024-03-01T10:20:30.123Z", 1709288430123},
        {"2024-03-01T10:20:30+01:00", 1709284830000},
        {"2024-03-01", -1},
        {"2024-03-01T10:20:30", -1},
        {"2024-02-30T10:20:30Z", -1},
        {"yesterday", -1},
    };
    for (const Case& c : cases) {
        const auto date = parseInternetDateTime(QString::fromLatin1(c.text));
        if (c.msecs < 0)
            EXPECT_FALSE(date) << c.text;
        else
            EXPECT_EQ(date.value_or(QDateTime()).toMSecsSinceEpoch(), c.msecs) << c.text;
    }
    const MSPDevice d = onlyDevice(
        R"({"id":"A","type":"t","attributes":{"addedToOrgDateTime":"2024-03-01","orderDateTime":"2024-03-01T10:20:30Z"}})");
    EXPECT_FALSE(d.addedDate);
    EXPECT_TRUE(d.orderDate);
}

TEST(ApiRecords, ServerListNamesAndFailures) {
    // Absent or null attributes give the name "Unnamed", but attributes present without a
    // serverName refuse the whole answer, and so does a missing id.
    const auto servers = decodeServerResponse(
        R"({"data":[{"id":"S1","attributes":{"serverName":"Main"}},{"id":"S2","attributes":null},{"id":"S3"}],"links":{"next":"x"}})");
    ASSERT_EQ(servers.size(), 3);
    EXPECT_EQ(makeServer(servers[0]), (MDMServer{"S1", "Main"}));
    EXPECT_EQ(makeServer(servers[1]), (MDMServer{"S2", "Unnamed"}));
    EXPECT_EQ(makeServer(servers[2]), (MDMServer{"S3", "Unnamed"}));
    EXPECT_THROW(decodeServerResponse(R"({"data":[{"id":"S1","attributes":{}}]})"), ApiFailure);
    EXPECT_THROW(decodeServerResponse(R"({"data":[{"attributes":{"serverName":"x"}}]})"), ApiFailure);
}

// An extra member such as "scope" is ignored. The lifetime must be a JSON number: the text "3600"
// is refused here, although device members take either form.
TEST(ApiRecords, TokenAnswerNeedsTextTokenAndWholeNumberLifetime) {
    const TokenResponse t = decodeTokenResponse(R"({"access_token":"abc","expires_in":3600,"scope":"x"})");
    EXPECT_EQ(t.accessToken, QStringLiteral("abc"));
    EXPECT_EQ(t.expiresIn, 3600);
    EXPECT_THROW(decodeTokenResponse(R"({"access_token":"abc","expires_in":"3600"})"), ApiFailure);
    EXPECT_THROW(decodeTokenResponse(R"({"expires_in":3600})"), ApiFailure);
}

// Statuses without a sentence of their own fall back to "HTTP" and the number, as 503 does even
// though its neighbour 502 has one, and as 0 does. The dashes are outside Latin-1, which is why
// the expected texts are read as UTF-8.
TEST(ApiRecords, ErrorTextsAreExact) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {
        {401, "API Error: Unauthorized \u2014 check credentials"},
        {403, "API Error: Forbidden \u2014 insufficient permissions"},
        {404, "API Error: Not Found \u2014 endpoint unavailable"},
        {409, "API Error: Conflict \u2014 resource state mismatch"},
        {429, "API Error: Rate Limit Reached"},
        {502, "API Error: Bad Gateway \u2014 Apple service issue"},
        {503, "API Error: HTTP 503"},
        {0, "API Error: HTTP 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MSPError::apiError(c.status).errorDescription(), QString::fromUtf8(c.text)) << c.status;
    EXPECT_EQ(MSPError::authFailed(QStringLiteral("HTTP 400")).errorDescription(),
              QStringLiteral("Authentication Error: HTTP 400"));
}

// The single-pass page reader must agree with the general decoder on every page it reads itself, and the
// combined decoder with the general one on every page: the same devices and links, or the same failure.
TEST(ApiRecords, FastPageReaderAgreesWithTheGeneralDecoder) {
    const QByteArray full =
        R"({"id":"D1","type":"orgDevices","attributes":{"serialNumber":"S\u00e91","deviceModel":"iPad \"Pro\"",)"
        R"("productFamily":"iPad","color":"SILVER","deviceCapacity":256,"status":"ASSIGNED","orderNumber":"O-1",)"
        R"("purchaseSourceType":"RESELLER","purchaseSourceId":"R1","partNumber":"P1","productType":"iPad14,8",)"
        R"("imei":["1"],"eid":"E","wifiMacAddress":"aa","bluetoothMacAddress":12,"ethernetMacAddress":null,)"
        R"("addedToOrgDateTime":"2024-03-01T10:20:30.123Z","orderDateTime":"2024-03-01","mdmServerId":"S2"},)"
        R"("relationships":{"deviceManagementService":{"data":null},"assignedServer":{"data":{"id":"S1","type":"x"}}}})";
    const QByteArray bom = "\xEF\xBB\xBF";
    struct Case {
        QByteArray body;
        bool fastReads; // the single-pass reader takes this page itself
    };
    // The checks after the loop pick cases 0 and 11 by position, so new cases belong after those,
    // or the indexes must move with them.
    const Case cases[] = {
        {page(full), true},
        {page(full + "," + full, R"(,"links":{"next":"https://h/v1/orgDevices?cursor=a%20b"})"), true},
        // IMEI lists as the API sends them, and lists of other shapes.
        {page(
             R"({"id":"A1","type":"orgDevices","attributes":{"imei":["123456789012345","123456789012346"],"meid":[]}})"),
         true},
        {page(R"({"id":"A2","type":"orgDevices","attributes":{"imei":[],"wifiMacAddress":["aa"]}})"), true},
        {page(R"({"id":"A3","type":"orgDevices","attributes":{"imei":["1",{"x":[2]},null,true]}})"), true},
        {page(R"({"id":"A4","type":"orgDevices","attributes":{"imei":[ "a\"b" , "\u00e9" ]}})"), true},
        {page(R"({"id":"A5","type":"orgDevices","attributes":{"imei":["1",]}})"), false},
        {page(R"({"id":"A6","type":"orgDevices","attributes":{"ethernetMacAddress":["a4:c3","a4:c4"]}})"), true},
        {page(R"({"id":"A7","type":"orgDevices","attributes":{"ethernetMacAddress":["a4:c3",7]}})"), true},
        // Coverage as the API documents it, carried in a page as members nobody reads.
        {page(
             R"({"id":"C1","type":"orgDevices","attributes":{"appleCareCoverage":[{"type":"appleCareCoverage","id":"X",)"
             R"("attributes":{"status":"ACTIVE","endDateTime":"2026-04-17T00:00:00Z","isCanceled":false}}]},)"
             R"("relationships":{"appleCareCoverage":{"data":[{"type":"appleCareCoverage","id":"X"}]},)"
             R"("assignedServer":{"data":[{"type":"mdmServers","id":"S1"}]}}})"),
         true},
        {page(
             R"({"id":"C2","type":"orgDevices","attributes":{},"relationships":{"mdmServer":{"data":[]},"assignedServer":{"data":{"id":"S3"}}}})"),
         true},
        // Byte-order marks inside texts, after escapes and at the start.
        {page("{\"id\":\"B1\",\"type\":\"orgDevices\",\"attributes\":{\"deviceModel\":\"iPad \\\"" + bom + "\\\"\"}}"),
         true},
        {page("{\"id\":\"B2\",\"type\":\"orgDevices\",\"attributes\":{\"color\":\"" + bom + "x\",\"status\":\"" + bom +
              bom + "\\n" + bom + "\",\"serialNumber\":\"\\u0041" + bom + bom + "\"}}"),
         true},
        {page("{\"id\":\"B3\",\"type\":\"orgDevices\",\"attributes\":{\"imei\":[\"\\t" + bom + "1\",\"" + bom +
              "2\"]}}"),
         true},
        // Numbers out of range anywhere.
        {page(R"({"id":"N1","type":"orgDevices","attributes":{"deviceCapacity":1e400,"batteryCycles":1e400}})",
              R"(,"meta":{"total":-1e309})"),
         false},
        {page(R"({"id":"D2","type":"orgDevices","attributes":{"serialNumber":"A","serialNumber":"B"}})"),
         false},                                                                                      // repeated member
        {page(R"({"id":"D3","type":"orgDevices","attributes":{"seria\u006cNumber":"esc"}})"), false}, // escaped key
        {page(R"({"id":"D4","type":"orgDevices","attributes":{"deviceCapacity":1e3,"imei":-0}})"), false},
        {page(
             R"({"id":"D4b","type":"orgDevices","attributes":{"deviceCapacity":12345678901234567,"imei":-9223372036854775808,)"
             R"("wifiMacAddress":9223372036854775808,"bluetoothMacAddress":4.0}})"),
         true},
        {page(R"({"id":"D5","type":"orgDevices","attributes":7})"), true},
        {page(R"({"id":"D6","attributes":{}})"), false}, // no type
        {page(R"({"id":"D7","type":"orgDevices"})", R"(,"links":{"next":5})"), false},
        {page(R"( { "id" : "D8" , "type" : "orgDevices" , "mdmServerId" : "S9" , "attributes" : { } } )"), true},
        {QByteArray(R"({"data":[{"id":"D9","type":"orgDevices","attributes":{"serialNumber":"cut)"), false},
        {QByteArray("{\"data\":[{\"id\":\"D10\",\"type\":\"orgDevices\",\"attributes\":{\"color\":\"\xff\"}}]}"),
         false},
        {QByteArray(R"({"links":{}})"), false},
    };
    // Flattens a decode into texts: one per device, then the next link, or the failure's text. Two
    // decoders agree when the lists are equal, which covers the wording of errors as well as the
    // data. The function pointer lets either decoder be passed in.
    const auto outcome = [](MSPDeviceResponse (*decode)(const QByteArray&), const QByteArray& body) {
        QStringList out;
        try {
            const MSPDeviceResponse r = decode(body);
            for (const MSPDeviceResource& resource : r.data) {
                const std::optional<MSPDevice> d = makeDevice(resource);
                out << (d ? d->apiID + "|" + d->serialNumber + "|" + d->model + "|" + d->storage + "|" + d->imei + "|" +
                                d->wifiMac + "|" + d->bluetoothMac + "|" + d->ethernetMac + "|" +
                                d->assignedServerId.value_or("none") + "|" +
                                (d->addedDate ? d->addedDate->toString(Qt::ISODateWithMs) : "no date") + "|" +
                                (d->orderDate ? "order date" : "no order date")
                          : QStringLiteral("left out"));
            }
            out << (r.links && r.links->next ? *r.links->next : QStringLiteral("no next"));
        } catch (...) {
            out << "failed: " + apiErrorText(std::current_exception());
        }
        return out;
    };
    for (const Case& c : cases) {
        // An empty optional means the reader declined the page. Both directions are checked, so
        // declining a page marked true fails the test just as taking one marked false does.
        const std::optional<MSPDeviceResponse> fast = decodeDeviceResponseFast(c.body);
        EXPECT_EQ(fast.has_value(), c.fastReads) << c.body.toStdString();
        if (fast) {
            try {
                EXPECT_TRUE(*fast == decodeDeviceResponseGeneral(c.body)) << c.body.toStdString();
            } catch (const ApiFailure& e) {
                ADD_FAILURE() << "the general decoder failed a page the fast reader read: " << e.what();
            }
        }
        EXPECT_EQ(outcome(decodeDeviceResponse, c.body), outcome(decodeDeviceResponseGeneral, c.body))
            << c.body.toStdString();
    }
    // Traced from the full resource: the number 256 becomes text, the null Ethernet address leaves
    // the empty field between 12 and S1, the relationship's S1 wins over the attribute's S2, and
    // the order date has no time, so it is dropped.
    EXPECT_EQ(outcome(decodeDeviceResponse, cases[0].body).first(),
              QString::fromUtf8("D1|S\u00e91|iPad \"Pro\"|256|1|aa|12||S1|2024-03-01T10:20:30.123Z|no order date"));
    // Case 11 holds a byte-order mark between two escaped quotes, and it must come through as a
    // character of the text instead of being dropped.
    EXPECT_EQ(decodeDeviceResponse(cases[11].body).data.value(0).attributes.value().deviceModel,
              QString::fromUtf8("iPad \"\uFEFF\""));
}

// A device text past the bound, or a control character written raw inside any string, refuses the whole page
// in both decoders; the single-pass reader never reads such a page itself. Texts at the bound stay, counted
// in characters, not bytes or escapes.
TEST(ApiRecords, OverlongTextsAndRawControlCharactersRefuseThePage) {
    // With this frame 69 bytes come before the text, 9 from the page and 60 from the resource, so
    // a raw character after "iPad" stands at offset 73, counted from 0. Changing the frame changes
    // the offsets expected below.
    const auto model = [](const QByteArray& text) {
        return page(R"({"id":"D1","type":"orgDevices","attributes":{"deviceModel":")" + text + R"("}})");
    };
    const auto tooLong = [](const char* key) {
        return QStringLiteral(
                   "The server's answer could not be read: a device's \"%1\" is longer than 4096 characters.")
            .arg(QLatin1String(key));
    };
    // Two bytes in UTF-8 but one character: 4096 of them take 8192 bytes and still fit the bound,
    // as do 4096 escapes of six bytes each.
    const QByteArray eAcute = "\xc3\xa9";
    // The bound holds for the finished text: two entries of 2048 characters, joined with a comma
    // and a space, make 4098 and are refused. A member that goes into no device may be longer, as
    // the 5000 characters of "notes" show. The raw NUL case passes its length of 8, since the text
    // would otherwise end at the NUL.
    const struct {
        const char* name;
        QByteArray body;
        QString refusal; // empty: read
    } cases[] = {
        {"4,096 characters", model(QByteArray(4096, 'M')), {}},
        {"4,097 characters", model(QByteArray(4097, 'M')), tooLong("deviceModel")},
        {"4,096 two-byte characters", model(eAcute.repeated(4096)), {}},
        {"4,097 two-byte characters", model(eAcute.repeated(4097)), tooLong("deviceModel")},
        {"4,096 escaped characters", model(QByteArray("\\u00e9").repeated(4096)), {}},
        {"a long serial number",
         page(R"({"id":"D1","type":"orgDevices","attributes":{"serialNumber":")" + QByteArray(5000, '1') + R"("}})"),
         tooLong("serialNumber")},
        {"a long id", page(R"({"id":")" + QByteArray(4097, 'I') + R"(","type":"orgDevices","attributes":{}})"),
         tooLong("id")},
        {"a long server id",
         page(R"({"id":"D1","type":"orgDevices","attributes":{},"relationships":{"assignedServer":{"data":{"id":")" +
              QByteArray(4097, 'S') + R"("}}}})"),
         tooLong("relationships")},
        {"texts joined past the bound",
         page(R"({"id":"D1","type":"orgDevices","attributes":{"imei":[")" + QByteArray(2048, '1') + R"(",")" +
              QByteArray(2048, '2') + R"("]}})"),
         tooLong("imei")},
        {"a long member nobody reads",
         page(R"({"id":"D1","type":"orgDevices","attributes":{"notes":")" + QByteArray(5000, 'x') + R"("}})"),
         {}},
        {"a raw NUL", model(QByteArray("iPad\0Air", 8)), QStringLiteral("invalid JSON at offset 73")},
        {"a raw tab", model("iPad\tAir"), QStringLiteral("invalid JSON at offset 73")},
        {"a raw line break in a key", page("{\"id\":\"D1\",\"type\":\"orgDevices\",\"attributes\":{\"a\nb\":1}}"),
         QStringLiteral("invalid JSON at offset 56")},
        {"an escaped NUL and tab", model("iPad\\u0000\\tAir"), {}},
    };
    const auto outcome = [](MSPDeviceResponse (*decode)(const QByteArray&), const QByteArray& body) {
        try {
            decode(body);
            return QString();
        } catch (...) {
            return apiErrorText(std::current_exception());
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString expected = c.refusal;
        // The table holds only the changing part of a JSON error; the sentence around it is added
        // here. The messages about long texts are already whole.
        if (expected.startsWith(QLatin1String("invalid")))
            expected = QStringLiteral("The server's answer could not be read: %1.").arg(expected);
        EXPECT_EQ(outcome(decodeDeviceResponse, c.body), expected);
        EXPECT_EQ(outcome(decodeDeviceResponseGeneral, c.body), expected);
        const std::optional<MSPDeviceResponse> fast = decodeDeviceResponseFast(c.body);
        // A refused page must be declined by the single-pass reader. A page that is read it may
        // take or decline, but what it takes must equal the general result.
        if (!expected.isEmpty()) {
            EXPECT_FALSE(fast.has_value());
        } else if (fast) {
            EXPECT_TRUE(*fast == decodeDeviceResponseGeneral(c.body));
        }
    }
    // A single device's details are held to the same bound.
    EXPECT_THROW(
        decodeDeviceDetailResponse(R"({"data":{"attributes":{"deviceModel":")" + QByteArray(4097, 'M') + R"("}}})"),
        ApiFailure);
    EXPECT_NO_THROW(
        decodeDeviceDetailResponse(R"({"data":{"attributes":{"deviceModel":")" + QByteArray(4096, 'M') + R"("}}})"));
}
