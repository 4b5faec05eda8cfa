// Resource file registration and the standard images.
#include "widgetkit/resource.h"

#include <QPixmap>
#include <QResource>

namespace {

const char* const widgetkit_resource_paths[Resource::COUNT] = {
    ":/tb_log.png",
    ":/tb_log_16.png",
    ":/tb_monitor.png",
    ":/tb_activate.png",
    ":/tb_help.png",
    ":/tb_settings.png",
    ":/tb_certificates.png",
    ":/tb_add_certificate.png",
    ":/tb_find.png",
    ":/tb_delete.png",
    ":/tb_filter.png",
    ":/tb_inspector.png",
    ":/tb_show_all.png",
    ":/tb_open.png",
    ":/tb_open_live.png",
    ":/tb_level.png",
    ":/import.png",
    ":/importkey.png",
    ":/export.png",
    ":/request.png",
    ":/tb_plugin.png",
    ":/tb_token.png",
    ":/tb_policy.png",
    ":/agent.png",
    ":/initial.png",
    ":/agent_16.png",
    ":/agent_24.png",
    ":/agent_32.png",
    ":/agent_48.png",
    ":/action_complete_16.png",
    ":/action_error_16.png",
    ":/action_warning_16.png",
    ":/delete_all_25.png",
    ":/stat_25.png",
    ":/satree_25.png",
    ":/blacklist_25.png",
    ":/filters_25.png",
    ":/algproxy_25.png",
    ":/ikecfg_25.png",
    ":/rri_25.png",
    ":/ha_25.png",
    ":/back.png",
    ":/next.png",
    ":/home.png",
    ":/user.png",
    ":/sys.png",
    ":/clock.png",
    ":/lock.png",
    ":/lock1.png",
    ":/lock2.png",
    ":/lock3.png",
    ":/send.png",
    ":/recv.png",
    ":/connect.png",
    ":/star.png",
    ":/excl.png",
    ":/cross.png",
    ":/clock_new.png",
    ":/lock_new.png",
    ":/lock1_new.png",
    ":/lock2_new.png",
    ":/lock3_new.png",
    ":/send_new.png",
    ":/recv_new.png",
    ":/connect_new.png",
    ":/star_new.png",
    ":/excl_new.png",
    ":/cross_new.png",
    ":/cert.png",
    ":/cert_cross.png",
    ":/update16-1.png",
    ":/update16-2.png",
    ":/update16-3.png",
    ":/update16-4.png",
    ":/update16-error.png",
    ":/update16-success.png",
    ":/update50-1.png",
    ":/update50-2.png",
    ":/update50-3.png",
    ":/update50-4.png",
    ":/update50-error.png",
    ":/update50-success.png",
};

QPixmap* pixmaps[Resource::COUNT];

}  // namespace

bool Resource::load(const QString& file) { return QResource::registerResource(file); }

QPixmap* Resource::getPixmap(int index) {
    if (index < 0 || index >= COUNT) return nullptr;
    if (pixmaps[index] == nullptr) pixmaps[index] = new QPixmap(QString::fromLatin1(widgetkit_resource_paths[index]));
    return pixmaps[index];
}

const char* Resource::path(int index) {
    return index >= 0 && index < COUNT ? widgetkit_resource_paths[index] : nullptr;
}
