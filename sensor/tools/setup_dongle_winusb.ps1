# Binds the WinUSB driver to every plugged-in known USB BLE dongle (Windows, administrator).
# Exit status 0: done or nothing left to do; 2: no known dongle plugged in; other: failure.
#
# The driver package is an INF that includes Windows' own winusb.inf for the known
# hardware ids, installed with pnputil. Windows accepts it only where the package may be
# installed unsigned (test signing, or a package signed by the deploying organisation
# beside this script as corvix_winusb.cat); otherwise pnputil's refusal is reported.
$ErrorActionPreference = 'Stop'
$KnownIds = @('VID_10D7&PID_B012', 'VID_10D7&PID_B008', 'VID_33FA&PID_0001', 'VID_33FA&PID_0010', 'VID_33FA&PID_0012')

$dongles = @(Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object {
    $id = $_.InstanceId.ToUpper()
    $id.StartsWith('USB\') -and ($KnownIds | Where-Object { $id.Contains($_) })
})
if ($dongles.Count -eq 0) {
    Write-Output 'no known USB BLE dongle plugged in'
    exit 2
}
$pending = @($dongles | Where-Object {
    $service = (Get-PnpDeviceProperty -InstanceId $_.InstanceId -KeyName 'DEVPKEY_Device_Service' -ErrorAction SilentlyContinue).Data
    -not ([string]$service).Equals('WinUSB', [StringComparison]::OrdinalIgnoreCase)
})
if ($pending.Count -eq 0) {
    Write-Output 'every known dongle already uses WinUSB'
    exit 0
}

$package = Join-Path $env:TEMP 'corvix_winusb'
New-Item -ItemType Directory -Force -Path $package | Out-Null
$models = ($KnownIds | ForEach-Object { "%DeviceName% = USB_Install, USB\$_" }) -join "`r`n"
$catalog = Join-Path $PSScriptRoot 'corvix_winusb.cat'
$catalogLine = ''
if (Test-Path $catalog) {
    Copy-Item $catalog (Join-Path $package 'corvix_winusb.cat') -Force
    $catalogLine = 'CatalogFile = corvix_winusb.cat'
}
$inf = @"
[Version]
Signature = "`$Windows NT`$"
Class = USBDevice
ClassGUID = {88BAE032-5A81-49f0-BC3D-A4FF138216D6}
Provider = %Vendor%
DriverVer = 01/01/2024,1.0.0.0
$catalogLine

[Manufacturer]
%Vendor% = Dongles, NTamd64, NTx86, NTarm64

[Dongles.NTamd64]
$models

[Dongles.NTx86]
$models

[Dongles.NTarm64]
$models

[USB_Install]
Include = winusb.inf
Needs = WINUSB.NT

[USB_Install.Services]
Include = winusb.inf
Needs = WINUSB.NT.Services

[USB_Install.HW]
AddReg = Dev_AddReg

[Dev_AddReg]
HKR,,DeviceInterfaceGUIDs,0x10000,"{1F1B8F1C-3D5E-4A55-9C6A-0D6E5C3B0A11}"

[Strings]
Vendor = "Corvix sensor kit"
DeviceName = "USB BLE dongle (WinUSB)"
"@
$infPath = Join-Path $package 'corvix_winusb.inf'
Set-Content -Path $infPath -Value $inf -Encoding ASCII

$output = & pnputil.exe /add-driver $infPath /install 2>&1 | Out-String
Write-Output $output
if ($LASTEXITCODE -ne 0 -and $LASTEXITCODE -ne 3010) {
    exit 1
}
foreach ($device in $pending) {
    & pnputil.exe /restart-device $device.InstanceId 2>&1 | Out-Null
}
exit 0
