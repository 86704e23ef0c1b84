/*
 * Ties the members of the four camera report records to their JSON keys, value types and presence
 * rules. Each RecordFields specialisation holds a name and a table of rows, and a table can nest
 * an earlier record through Record<...>. The JsonRecord instantiations at the end come after all
 * the tables, since a specialisation has to be declared before anything uses it.
 */
#include "src/common/report_camera_records.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<ResidualGrid> {
  static constexpr std::string_view kName = "ResidualGrid";
  static const auto& Rows() {
    using R = ResidualGrid;
    // The table is built once, on the first call, and handed out by reference. In "directions" the
    // outer list holds grid rows and the inner one cells; Optional sits around the pair, so a cell
    // is either null as a whole or has both components.
    static const auto rows = std::tuple{
        Required<List<F64>>("xs", &R::xs),
        Required<List<F64>>("ys", &R::ys),
        Required<List<List<Optional<Array<F64, 2>>>>>("directions", &R::directions),
        Required<List<List<Optional<F64>>>>("magnitudes", &R::magnitudes),
        Required<F64>("maxMagnitude", &R::max_magnitude),
        Required<Text>("maxMagnitudeLabel", &R::max_magnitude_label),
        Required<F64>("arrowScale", &R::arrow_scale),
        Required<Text>("arrowScaleLabel", &R::arrow_scale_label),
        Required<U32>("imageWidth", &R::image_width),
        Required<U32>("imageHeight", &R::image_height),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportResidualSummary> {
  static constexpr std::string_view kName = "ReportResidualSummary";
  static const auto& Rows() {
    using R = ReportResidualSummary;
    // The key "class" is a C++ keyword, hence the different member name.
    static const auto rows = std::tuple{
        Required<U32>("cameraId", &R::camera_id),
        Required<Text>("rms", &R::rms),
        Required<Text>("median", &R::median),
        Required<Text>("p95", &R::p95),
        Required<Text>("p99", &R::p99),
        Required<Text>("observationCount", &R::observation_count),
        Required<Enum<QualityClass>>("class", &R::quality_class),
        Required<Record<ResidualGrid>>("grid", &R::grid),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportParameterRow> {
  static constexpr std::string_view kName = "ReportParameterRow";
  static const auto& Rows() {
    using R = ReportParameterRow;
    // Opt rows go with std::optional members and Required rows with plain ones; changing one side
    // means changing the other.
    static const auto rows = std::tuple{
        Required<Text>("key", &R::key),
        Opt<Text>("initial", &R::initial),
        Required<Text>("optimized", &R::optimized),
        Opt<Text>("delta", &R::delta),
        Opt<Text>("deltaPercent", &R::delta_percent),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportCameraEntry> {
  static constexpr std::string_view kName = "ReportCameraEntry";
  static const auto& Rows() {
    using R = ReportCameraEntry;
    // The image count appears twice, as a number and as formatted text, and nothing here keeps the
    // two in step.
    static const auto rows = std::tuple{
        Required<U32>("cameraId", &R::camera_id),
        Opt<Text>("makeModel", &R::make_model),
        Required<Text>("resolution", &R::resolution),
        Opt<Text>("sensorSize", &R::sensor_size),
        Required<U64>("imageCount", &R::image_count),
        Required<Text>("imageCountDisplay", &R::image_count_display),
        Opt<Text>("familyKey", &R::family_key),
        Required<List<Record<ReportParameterRow>>>("parameters", &R::parameters),
        Opt<Record<ReportResidualSummary>>("residuals", &R::residuals),
    };
    return rows;
  }
};

// The header declares these four as extern templates, so this is where their code is generated. A
// new record needs a line in both places, or its users fail to link.
template struct JsonRecord<ResidualGrid>;
template struct JsonRecord<ReportResidualSummary>;
template struct JsonRecord<ReportParameterRow>;
template struct JsonRecord<ReportCameraEntry>;

}  // namespace corvane::common
