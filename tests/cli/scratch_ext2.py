from cli.full_disk import FullDisk, KilledOnAFullDisk, PowerCutOnAFullDisk


class FullExt2(FullDisk):
    filesystem = "ext2"


class KilledOnAFullExt2(KilledOnAFullDisk):
    filesystem = "ext2"


class PowerCutOnAFullExt2(PowerCutOnAFullDisk):
    filesystem = "ext2"
