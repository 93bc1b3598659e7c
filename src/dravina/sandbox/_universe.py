"""The sandbox's listed universe: real Vietnamese listings, public facts only.

Codes, exchanges and company names are as published by the exchanges; the
ICB codes are the four-digit subsector of each company's main business. The
table is a realistic sample (a few hundred codes), not the full market.
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["INDICES", "INDUSTRIES", "LISTINGS", "VN30", "Listing"]


@dataclass(frozen=True, slots=True)
class Listing:
    """One listed code: a stock or an index."""

    symbol: str
    exchange: str  # HOSE, HNX or UPCOM
    name: str
    icb_code: str | None  # None for an index
    type: str  # "stock" or "index"


# ICB subsectors used by the table, with their Vietnamese names.
INDUSTRIES: dict[str, str] = {
    "0537": "Dầu khí tích hợp",
    "0573": "Thiết bị và dịch vụ dầu khí",
    "1353": "Hóa chất cơ bản",
    "1357": "Hóa chất đặc biệt",
    "1737": "Giấy và lâm sản",
    "1757": "Thép",
    "1771": "Khai thác than",
    "1775": "Khai khoáng",
    "2353": "Vật liệu xây dựng",
    "2357": "Xây dựng",
    "2723": "Bao bì",
    "2727": "Công nghiệp đa ngành",
    "2733": "Thiết bị điện",
    "2753": "Xe tải và máy công nghiệp",
    "2773": "Vận tải biển",
    "2777": "Dịch vụ vận tải",
    "3355": "Phụ tùng ô tô",
    "3357": "Săm lốp",
    "3533": "Bia và đồ uống",
    "3573": "Nông nghiệp và thủy sản",
    "3577": "Thực phẩm",
    "3722": "Hàng gia dụng",
    "3726": "Đồ gỗ nội thất",
    "3763": "Dệt may",
    "3785": "Thuốc lá",
    "4533": "Dịch vụ y tế",
    "4535": "Thiết bị y tế",
    "4577": "Dược phẩm",
    "5379": "Bán lẻ chuyên doanh",
    "5557": "Xuất bản và giáo dục",
    "5751": "Hàng không",
    "6535": "Viễn thông cố định",
    "6575": "Viễn thông di động",
    "7535": "Điện",
    "7573": "Phân phối khí đốt",
    "7577": "Nước",
    "8355": "Ngân hàng",
    "8536": "Bảo hiểm phi nhân thọ",
    "8575": "Bảo hiểm nhân thọ",
    "8633": "Bất động sản",
    "8777": "Dịch vụ đầu tư chứng khoán",
    "9533": "Dịch vụ máy tính",
    "9537": "Phần mềm",
    "9578": "Thiết bị viễn thông",
}

# code exchange icb name
_TABLE = """
ACB HOSE 8355 Ngân hàng TMCP Á Châu
BID HOSE 8355 Ngân hàng TMCP Đầu tư và Phát triển Việt Nam
CTG HOSE 8355 Ngân hàng TMCP Công Thương Việt Nam
VCB HOSE 8355 Ngân hàng TMCP Ngoại thương Việt Nam
TCB HOSE 8355 Ngân hàng TMCP Kỹ Thương Việt Nam
VPB HOSE 8355 Ngân hàng TMCP Việt Nam Thịnh Vượng
MBB HOSE 8355 Ngân hàng TMCP Quân Đội
HDB HOSE 8355 Ngân hàng TMCP Phát triển TP. Hồ Chí Minh
STB HOSE 8355 Ngân hàng TMCP Sài Gòn Thương Tín
TPB HOSE 8355 Ngân hàng TMCP Tiên Phong
VIB HOSE 8355 Ngân hàng TMCP Quốc tế Việt Nam
SHB HOSE 8355 Ngân hàng TMCP Sài Gòn - Hà Nội
SSB HOSE 8355 Ngân hàng TMCP Đông Nam Á
LPB HOSE 8355 Ngân hàng TMCP Lộc Phát Việt Nam
EIB HOSE 8355 Ngân hàng TMCP Xuất Nhập khẩu Việt Nam
MSB HOSE 8355 Ngân hàng TMCP Hàng Hải Việt Nam
OCB HOSE 8355 Ngân hàng TMCP Phương Đông
NAB HOSE 8355 Ngân hàng TMCP Nam Á
BAB HNX 8355 Ngân hàng TMCP Bắc Á
NVB HNX 8355 Ngân hàng TMCP Quốc Dân
BVB UPCOM 8355 Ngân hàng TMCP Bản Việt
ABB UPCOM 8355 Ngân hàng TMCP An Bình
KLB UPCOM 8355 Ngân hàng TMCP Kiên Long
PGB UPCOM 8355 Ngân hàng TMCP Thịnh vượng và Phát triển
SGB UPCOM 8355 Ngân hàng TMCP Sài Gòn Công Thương
VBB UPCOM 8355 Ngân hàng TMCP Việt Nam Thương Tín
VIC HOSE 8633 Tập đoàn Vingroup
VHM HOSE 8633 Công ty Cổ phần Vinhomes
VRE HOSE 8633 Công ty Cổ phần Vincom Retail
NVL HOSE 8633 Tập đoàn Đầu tư Địa ốc No Va
PDR HOSE 8633 Công ty Cổ phần Phát triển Bất động sản Phát Đạt
KDH HOSE 8633 Công ty Cổ phần Đầu tư và Kinh doanh Nhà Khang Điền
NLG HOSE 8633 Công ty Cổ phần Đầu tư Nam Long
DXG HOSE 8633 Công ty Cổ phần Tập đoàn Đất Xanh
DIG HOSE 8633 Tổng Công ty Cổ phần Đầu tư Phát triển Xây dựng
KBC HOSE 8633 Tổng Công ty Phát triển Đô thị Kinh Bắc
SZC HOSE 8633 Công ty Cổ phần Sonadezi Châu Đức
BCM HOSE 8633 Tổng Công ty Đầu tư và Phát triển Công nghiệp
HDG HOSE 8633 Công ty Cổ phần Tập đoàn Hà Đô
DXS HOSE 8633 Công ty Cổ phần Dịch vụ Bất động sản Đất Xanh
NTL HOSE 8633 Công ty Cổ phần Phát triển Đô thị Từ Liêm
SCR HOSE 8633 Công ty Cổ phần Địa ốc Sài Gòn Thương Tín
HQC HOSE 8633 Công ty Cổ phần Tư vấn - Thương mại - Dịch vụ Địa ốc Hoàng Quân
ITA HOSE 8633 Công ty Cổ phần Đầu tư và Công nghiệp Tân Tạo
IJC HOSE 8633 Công ty Cổ phần Phát triển Hạ tầng Kỹ thuật
TCH HOSE 8633 Công ty Cổ phần Đầu tư Dịch vụ Tài chính Hoàng Huy
CRE HOSE 8633 Công ty Cổ phần Bất động sản Thế Kỷ
AGG HOSE 8633 Công ty Cổ phần Đầu tư và Phát triển Bất động sản An Gia
HDC HOSE 8633 Công ty Cổ phần Phát triển Nhà Bà Rịa - Vũng Tàu
QCG HOSE 8633 Công ty Cổ phần Quốc Cường Gia Lai
NBB HOSE 8633 Công ty Cổ phần Đầu tư Năm Bảy Bảy
D2D HOSE 8633 Công ty Cổ phần Phát triển Đô thị Công nghiệp số 2
SIP HOSE 8633 Công ty Cổ phần Đầu tư Sài Gòn VRG
TDC HOSE 8633 Công ty Cổ phần Kinh doanh và Phát triển Bình Dương
VPI HOSE 8633 Công ty Cổ phần Đầu tư Văn Phú - Invest
KHG HOSE 8633 Công ty Cổ phần Tập đoàn Khải Hoàn Land
SJS HOSE 8633 Công ty Cổ phần Đầu tư Phát triển Đô thị và Khu công nghiệp Sông Đà
LHG HOSE 8633 Công ty Cổ phần Long Hậu
TIP HOSE 8633 Công ty Cổ phần Phát triển Khu công nghiệp Tín Nghĩa
CEO HNX 8633 Công ty Cổ phần Tập đoàn C.E.O
IDC HNX 8633 Tổng Công ty IDICO
DTD HNX 8633 Công ty Cổ phần Đầu tư Phát triển Thành Đạt
NDN HNX 8633 Công ty Cổ phần Đầu tư Phát triển Nhà Đà Nẵng
SNZ UPCOM 8633 Tổng Công ty Cổ phần Phát triển Khu Công nghiệp
NTC UPCOM 8633 Công ty Cổ phần Khu Công nghiệp Nam Tân Uyên
HPG HOSE 1757 Công ty Cổ phần Tập đoàn Hòa Phát
HSG HOSE 1757 Công ty Cổ phần Tập đoàn Hoa Sen
NKG HOSE 1757 Công ty Cổ phần Thép Nam Kim
TLH HOSE 1757 Công ty Cổ phần Tập đoàn Thép Tiến Lên
SMC HOSE 1757 Công ty Cổ phần Đầu tư Thương mại SMC
HMC HOSE 1757 Công ty Cổ phần Kim khí Thành phố Hồ Chí Minh
VGS HNX 1757 Công ty Cổ phần Ống thép Việt Đức VG PIPE
TVN UPCOM 1757 Tổng Công ty Thép Việt Nam
TIS UPCOM 1757 Công ty Cổ phần Gang thép Thái Nguyên
FPT HOSE 9533 Công ty Cổ phần FPT
CMG HOSE 9533 Công ty Cổ phần Tập đoàn Công nghệ CMC
ELC HOSE 9578 Công ty Cổ phần Công nghệ - Viễn thông ELCOM
SGT HOSE 6535 Công ty Cổ phần Công nghệ Viễn thông Sài Gòn
VGI UPCOM 6575 Tổng Công ty Cổ phần Đầu tư Quốc tế Viettel
FOX UPCOM 6535 Công ty Cổ phần Viễn thông FPT
VNZ UPCOM 9537 Công ty Cổ phần VNG
MWG HOSE 5379 Công ty Cổ phần Đầu tư Thế Giới Di Động
PNJ HOSE 5379 Công ty Cổ phần Vàng bạc Đá quý Phú Nhuận
DGW HOSE 5379 Công ty Cổ phần Thế Giới Số
FRT HOSE 5379 Công ty Cổ phần Bán lẻ Kỹ thuật số FPT
PET HOSE 5379 Tổng Công ty Cổ phần Dịch vụ Tổng hợp Dầu khí
HAX HOSE 5379 Công ty Cổ phần Dịch vụ Ô tô Hàng Xanh
SVC HOSE 5379 Công ty Cổ phần Dịch vụ Tổng hợp Sài Gòn
CTF HOSE 5379 Công ty Cổ phần City Auto
HHS HOSE 5379 Công ty Cổ phần Đầu tư Dịch vụ Hoàng Huy
AST HOSE 5379 Công ty Cổ phần Dịch vụ Hàng không Taseco
VNM HOSE 3577 Công ty Cổ phần Sữa Việt Nam
MSN HOSE 3577 Công ty Cổ phần Tập đoàn Masan
SAB HOSE 3533 Tổng Công ty Cổ phần Bia - Rượu - Nước giải khát Sài Gòn
BHN HOSE 3533 Tổng Công ty Cổ phần Bia - Rượu - Nước giải khát Hà Nội
SMB HOSE 3533 Công ty Cổ phần Bia Sài Gòn - Miền Trung
KDC HOSE 3577 Công ty Cổ phần Tập đoàn KIDO
SBT HOSE 3577 Công ty Cổ phần Thành Thành Công - Biên Hòa
LSS HOSE 3577 Công ty Cổ phần Mía đường Lam Sơn
VCF HOSE 3577 Công ty Cổ phần Vinacafé Biên Hòa
BBC HOSE 3577 Công ty Cổ phần Bibica
CLC HOSE 3785 Công ty Cổ phần Cát Lợi
VHC HOSE 3573 Công ty Cổ phần Vĩnh Hoàn
ANV HOSE 3573 Công ty Cổ phần Nam Việt
IDI HOSE 3573 Công ty Cổ phần Đầu tư và Phát triển Đa Quốc Gia I.D.I
FMC HOSE 3573 Công ty Cổ phần Thực phẩm Sao Ta
CMX HOSE 3573 Công ty Cổ phần Camimex Group
ASM HOSE 3573 Công ty Cổ phần Tập đoàn Sao Mai
DBC HOSE 3573 Công ty Cổ phần Tập đoàn Dabaco Việt Nam
HAG HOSE 3573 Công ty Cổ phần Hoàng Anh Gia Lai
BAF HOSE 3573 Công ty Cổ phần Nông nghiệp BAF Việt Nam
PAN HOSE 3573 Công ty Cổ phần Tập đoàn PAN
NAF HOSE 3573 Công ty Cổ phần Nafoods Group
GVR HOSE 3573 Tập đoàn Công nghiệp Cao su Việt Nam
DPR HOSE 3573 Công ty Cổ phần Cao su Đồng Phú
PHR HOSE 3573 Công ty Cổ phần Cao su Phước Hòa
TRC HOSE 3573 Công ty Cổ phần Cao su Tây Ninh
HRC HOSE 3573 Công ty Cổ phần Cao su Hòa Bình
MCH UPCOM 3577 Công ty Cổ phần Hàng tiêu dùng Masan
QNS UPCOM 3577 Công ty Cổ phần Đường Quảng Ngãi
MML UPCOM 3577 Công ty Cổ phần Masan MEATLife
IDP UPCOM 3577 Công ty Cổ phần Sữa Quốc tế
VSN UPCOM 3577 Công ty Cổ phần Việt Nam Kỹ nghệ Súc sản
LTG UPCOM 3573 Công ty Cổ phần Tập đoàn Lộc Trời
HNG UPCOM 3573 Công ty Cổ phần Nông nghiệp Quốc tế Hoàng Anh Gia Lai
MPC UPCOM 3573 Công ty Cổ phần Tập đoàn Thủy sản Minh Phú
DRI UPCOM 3573 Công ty Cổ phần Đầu tư Cao su Đắk Lắk
VLC UPCOM 3577 Tổng Công ty Chăn nuôi Việt Nam
HHC HNX 3577 Công ty Cổ phần Bánh kẹo Hải Hà
SLS HNX 3577 Công ty Cổ phần Mía đường Sơn La
HAD HNX 3533 Công ty Cổ phần Bia Hà Nội - Hải Dương
THB HNX 3533 Công ty Cổ phần Bia Thanh Hóa
TAR HNX 3573 Công ty Cổ phần Nông nghiệp Công nghệ cao Trung An
GAS HOSE 7573 Tổng Công ty Khí Việt Nam
PLX HOSE 0537 Tập đoàn Xăng dầu Việt Nam
BSR HOSE 0537 Công ty Cổ phần Lọc Hóa dầu Bình Sơn
POW HOSE 7535 Tổng Công ty Điện lực Dầu khí Việt Nam
PVD HOSE 0573 Tổng Công ty Cổ phần Khoan và Dịch vụ Khoan Dầu khí
PVT HOSE 2773 Tổng Công ty Cổ phần Vận tải Dầu khí
CNG HOSE 7573 Công ty Cổ phần CNG Việt Nam
PGC HOSE 7573 Tổng Công ty Gas Petrolimex
GSP HOSE 2773 Công ty Cổ phần Vận tải Sản phẩm Khí Quốc tế
PVS HNX 0573 Tổng Công ty Cổ phần Dịch vụ Kỹ thuật Dầu khí Việt Nam
PVC HNX 0573 Tổng Công ty Hóa chất và Dịch vụ Dầu khí
PVB HNX 0573 Công ty Cổ phần Bọc ống Dầu khí Việt Nam
PGS HNX 7573 Công ty Cổ phần Kinh doanh Khí Miền Nam
PLC HNX 1353 Tổng Công ty Hóa dầu Petrolimex
OIL UPCOM 0537 Tổng Công ty Dầu Việt Nam
DPM HOSE 1353 Tổng Công ty Phân bón và Hóa chất Dầu khí
DCM HOSE 1353 Công ty Cổ phần Phân bón Dầu khí Cà Mau
DGC HOSE 1353 Công ty Cổ phần Tập đoàn Hóa chất Đức Giang
CSV HOSE 1353 Công ty Cổ phần Hóa chất Cơ bản Miền Nam
BFC HOSE 1353 Công ty Cổ phần Phân bón Bình Điền
AAA HOSE 1357 Công ty Cổ phần Nhựa An Phát Xanh
APH HOSE 1357 Công ty Cổ phần Tập đoàn An Phát Holdings
BMP HOSE 2353 Công ty Cổ phần Nhựa Bình Minh
LAS HNX 1353 Công ty Cổ phần Supe Phốt phát và Hóa chất Lâm Thao
NTP HNX 2353 Công ty Cổ phần Nhựa Thiếu niên Tiền Phong
DNP HNX 1357 Công ty Cổ phần DNP Holding
NET HNX 1357 Công ty Cổ phần Bột giặt NET
DDV UPCOM 1353 Công ty Cổ phần DAP - Vinachem
MSR UPCOM 1775 Công ty Cổ phần Masan High-Tech Materials
BMC HOSE 1775 Công ty Cổ phần Khoáng sản Bình Định
KSB HOSE 1775 Công ty Cổ phần Khoáng sản và Xây dựng Bình Dương
HGM HNX 1775 Công ty Cổ phần Cơ khí và Khoáng sản Hà Giang
TVD HNX 1771 Công ty Cổ phần Than Vàng Danh - Vinacomin
NBC HNX 1771 Công ty Cổ phần Than Núi Béo - Vinacomin
THT HNX 1771 Công ty Cổ phần Than Hà Tu - Vinacomin
HLC HNX 1771 Công ty Cổ phần Than Hà Lầm - Vinacomin
MDC HNX 1771 Công ty Cổ phần Than Mông Dương - Vinacomin
REE HOSE 7535 Công ty Cổ phần Cơ Điện Lạnh
PC1 HOSE 2357 Công ty Cổ phần Tập đoàn PC1
GEX HOSE 2733 Công ty Cổ phần Tập đoàn GELEX
NT2 HOSE 7535 Công ty Cổ phần Điện lực Dầu khí Nhơn Trạch 2
PPC HOSE 7535 Công ty Cổ phần Nhiệt điện Phả Lại
VSH HOSE 7535 Công ty Cổ phần Thủy điện Vĩnh Sơn - Sông Hinh
GEG HOSE 7535 Công ty Cổ phần Điện Gia Lai
TTA HOSE 7535 Công ty Cổ phần Đầu tư Xây dựng và Phát triển Trường Thành
SJD HOSE 7535 Công ty Cổ phần Thủy điện Cần Đơn
CHP HOSE 7535 Công ty Cổ phần Thủy điện Miền Trung
KHP HOSE 7535 Công ty Cổ phần Điện lực Khánh Hòa
TBC HOSE 7535 Công ty Cổ phần Thủy điện Thác Bà
BWE HOSE 7577 Công ty Cổ phần Nước - Môi trường Bình Dương
TDM HOSE 7577 Công ty Cổ phần Nước Thủ Dầu Một
HND UPCOM 7535 Công ty Cổ phần Nhiệt điện Hải Phòng
QTP UPCOM 7535 Công ty Cổ phần Nhiệt điện Quảng Ninh
SSI HOSE 8777 Công ty Cổ phần Chứng khoán SSI
VND HOSE 8777 Công ty Cổ phần Chứng khoán VNDIRECT
VCI HOSE 8777 Công ty Cổ phần Chứng khoán Vietcap
HCM HOSE 8777 Công ty Cổ phần Chứng khoán Thành phố Hồ Chí Minh
VIX HOSE 8777 Công ty Cổ phần Chứng khoán VIX
FTS HOSE 8777 Công ty Cổ phần Chứng khoán FPT
BSI HOSE 8777 Công ty Cổ phần Chứng khoán BIDV
CTS HOSE 8777 Công ty Cổ phần Chứng khoán Ngân hàng Công thương Việt Nam
ORS HOSE 8777 Công ty Cổ phần Chứng khoán Tiên Phong
AGR HOSE 8777 Công ty Cổ phần Chứng khoán Agribank
VDS HOSE 8777 Công ty Cổ phần Chứng khoán Rồng Việt
TVS HOSE 8777 Công ty Cổ phần Chứng khoán Thiên Việt
DSE HOSE 8777 Công ty Cổ phần Chứng khoán DNSE
APG HOSE 8777 Công ty Cổ phần Chứng khoán APG
SHS HNX 8777 Công ty Cổ phần Chứng khoán Sài Gòn - Hà Nội
MBS HNX 8777 Công ty Cổ phần Chứng khoán MB
BVS HNX 8777 Công ty Cổ phần Chứng khoán Bảo Việt
EVS HNX 8777 Công ty Cổ phần Chứng khoán Everest
HBS HNX 8777 Công ty Cổ phần Chứng khoán Hòa Bình
IVS HNX 8777 Công ty Cổ phần Chứng khoán Guotai Junan (Việt Nam)
PSI HNX 8777 Công ty Cổ phần Chứng khoán Dầu khí
WSS HNX 8777 Công ty Cổ phần Chứng khoán Phố Wall
APS HNX 8777 Công ty Cổ phần Chứng khoán Châu Á - Thái Bình Dương
VIG HNX 8777 Công ty Cổ phần Chứng khoán Đầu tư Tài chính Việt Nam
TIG HNX 8777 Công ty Cổ phần Tập đoàn Đầu tư Thăng Long
SBS UPCOM 8777 Công ty Cổ phần Chứng khoán Ngân hàng Sài Gòn Thương Tín
AAS UPCOM 8777 Công ty Cổ phần Chứng khoán SmartInvest
BVH HOSE 8575 Tập đoàn Bảo Việt
BMI HOSE 8536 Tổng Công ty Cổ phần Bảo Minh
MIG HOSE 8536 Tổng Công ty Cổ phần Bảo hiểm Quân đội
BIC HOSE 8536 Tổng Công ty Cổ phần Bảo hiểm Ngân hàng Đầu tư và Phát triển Việt Nam
PGI HOSE 8536 Tổng Công ty Cổ phần Bảo hiểm Petrolimex
PVI HNX 8536 Công ty Cổ phần PVI
PTI HNX 8536 Tổng Công ty Cổ phần Bảo hiểm Bưu điện
VNR HNX 8536 Tổng Công ty Cổ phần Tái bảo hiểm Quốc gia Việt Nam
ABI UPCOM 8536 Công ty Cổ phần Bảo hiểm Ngân hàng Nông nghiệp
CTD HOSE 2357 Công ty Cổ phần Xây dựng Coteccons
VCG HOSE 2357 Tổng Công ty Cổ phần Xuất nhập khẩu và Xây dựng Việt Nam
FCN HOSE 2357 Công ty Cổ phần FECON
CII HOSE 2357 Công ty Cổ phần Đầu tư Hạ tầng Kỹ thuật Thành phố Hồ Chí Minh
LCG HOSE 2357 Công ty Cổ phần Lizen
HHV HOSE 2357 Công ty Cổ phần Đầu tư Hạ tầng Giao thông Đèo Cả
CTI HOSE 2357 Công ty Cổ phần Đầu tư Phát triển Cường Thuận IDICO
HTN HOSE 2357 Công ty Cổ phần Hưng Thịnh Incons
DPG HOSE 2357 Công ty Cổ phần Tập đoàn Đạt Phương
HUT HNX 2357 Công ty Cổ phần Tasco
L14 HNX 2357 Công ty Cổ phần Licogi 14
TV2 HNX 2357 Công ty Cổ phần Tư vấn Xây dựng Điện 2
VC7 HNX 2357 Công ty Cổ phần Tập đoàn BGI
SCG HNX 2357 Công ty Cổ phần Tập đoàn Xây dựng SCG
C4G UPCOM 2357 Công ty Cổ phần Tập đoàn CIENCO4
HT1 HOSE 2353 Công ty Cổ phần Xi măng Vicem Hà Tiên
VGC HOSE 2353 Tổng Công ty Viglacera
CVT HOSE 2353 Công ty Cổ phần CMC
PTB HOSE 2353 Công ty Cổ phần Phú Tài
DHA HOSE 2353 Công ty Cổ phần Hóa An
NNC HOSE 2353 Công ty Cổ phần Đá Núi Nhỏ
VCS HNX 2353 Công ty Cổ phần Vicostone
BCC HNX 2353 Công ty Cổ phần Xi măng Bỉm Sơn
BTS HNX 2353 Công ty Cổ phần Xi măng Vicem Bút Sơn
VIT HNX 2353 Công ty Cổ phần Viglacera Tiên Sơn
DHG HOSE 4577 Công ty Cổ phần Dược Hậu Giang
IMP HOSE 4577 Công ty Cổ phần Dược phẩm Imexpharm
DBD HOSE 4577 Công ty Cổ phần Dược - Trang thiết bị Y tế Bình Định
DMC HOSE 4577 Công ty Cổ phần Xuất nhập khẩu Y tế Domesco
TRA HOSE 4577 Công ty Cổ phần Traphaco
OPC HOSE 4577 Công ty Cổ phần Dược phẩm OPC
DCL HOSE 4577 Công ty Cổ phần Dược phẩm Cửu Long
JVC HOSE 4535 Công ty Cổ phần Thiết bị Y tế Việt Nhật
TNH HOSE 4533 Công ty Cổ phần Bệnh viện Quốc tế Thái Nguyên
DHT HNX 4577 Công ty Cổ phần Dược phẩm Hà Tây
AMV HNX 4535 Công ty Cổ phần Sản xuất Kinh doanh Dược và Trang thiết bị Y tế Việt Mỹ
DVN UPCOM 4577 Tổng Công ty Dược Việt Nam
MKP UPCOM 4577 Công ty Cổ phần Hóa - Dược phẩm Mekophar
MSH HOSE 3763 Công ty Cổ phần May Sông Hồng
TCM HOSE 3763 Công ty Cổ phần Dệt may - Đầu tư - Thương mại Thành Công
STK HOSE 3763 Công ty Cổ phần Sợi Thế Kỷ
GIL HOSE 3763 Công ty Cổ phần Sản xuất Kinh doanh Xuất nhập khẩu Bình Thạnh
TVT HOSE 3763 Tổng Công ty Việt Thắng
ADS HOSE 3763 Công ty Cổ phần Damsan
EVE HOSE 3763 Công ty Cổ phần Everpia
TNG HNX 3763 Công ty Cổ phần Đầu tư và Thương mại TNG
VGT UPCOM 3763 Tập đoàn Dệt May Việt Nam
VGG UPCOM 3763 Tổng Công ty May Việt Tiến
M10 UPCOM 3763 Tổng Công ty May 10
HTG UPCOM 3763 Tổng Công ty Cổ phần Dệt May Hòa Thọ
VJC HOSE 5751 Công ty Cổ phần Hàng không Vietjet
HVN HOSE 5751 Tổng Công ty Hàng không Việt Nam
SCS HOSE 2777 Công ty Cổ phần Dịch vụ Hàng hóa Sài Gòn
NCT HOSE 2777 Công ty Cổ phần Dịch vụ Hàng hóa Nội Bài
GMD HOSE 2777 Công ty Cổ phần Gemadept
HAH HOSE 2773 Công ty Cổ phần Vận tải và Xếp dỡ Hải An
VSC HOSE 2777 Công ty Cổ phần Container Việt Nam
VOS HOSE 2773 Công ty Cổ phần Vận tải biển Việt Nam
DVP HOSE 2777 Công ty Cổ phần Đầu tư và Phát triển Cảng Đình Vũ
TMS HOSE 2777 Công ty Cổ phần Transimex
VTO HOSE 2773 Công ty Cổ phần Vận tải Xăng dầu Vitaco
VIP HOSE 2773 Công ty Cổ phần Vận tải Xăng dầu VIPCO
VNS HOSE 2777 Công ty Cổ phần Ánh Dương Việt Nam
STG HOSE 2777 Công ty Cổ phần Kho vận Miền Nam
PDN HOSE 2777 Công ty Cổ phần Cảng Đồng Nai
TCL HOSE 2777 Công ty Cổ phần Đại lý Giao nhận Vận tải Xếp dỡ Tân Cảng
SKG HOSE 2773 Công ty Cổ phần Tàu cao tốc Superdong - Kiên Giang
VTP HOSE 2777 Tổng Công ty Cổ phần Bưu chính Viettel
CDN HNX 2777 Công ty Cổ phần Cảng Đà Nẵng
ACV UPCOM 2777 Tổng Công ty Cảng hàng không Việt Nam
SGP UPCOM 2777 Công ty Cổ phần Cảng Sài Gòn
PHP UPCOM 2777 Công ty Cổ phần Cảng Hải Phòng
MVN UPCOM 2773 Tổng Công ty Hàng hải Việt Nam
SAS UPCOM 2777 Công ty Cổ phần Dịch vụ Hàng không Sân bay Tân Sơn Nhất
TOS UPCOM 2773 Công ty Cổ phần Dịch vụ Biển Tân Cảng
DRC HOSE 3357 Công ty Cổ phần Cao su Đà Nẵng
CSM HOSE 3357 Công ty Cổ phần Công nghiệp Cao su Miền Nam
SRC HOSE 3357 Công ty Cổ phần Cao su Sao Vàng
PAC HOSE 3355 Công ty Cổ phần Pin Ắc quy Miền Nam
TMT HOSE 2753 Công ty Cổ phần Ô tô TMT
VEA UPCOM 2753 Tổng Công ty Máy động lực và Máy nông nghiệp Việt Nam
CAV HOSE 2733 Công ty Cổ phần Dây cáp điện Việt Nam
RAL HOSE 3722 Công ty Cổ phần Bóng đèn Phích nước Rạng Đông
DQC HOSE 3722 Công ty Cổ phần Tập đoàn Điện Quang
SVI HOSE 2723 Công ty Cổ phần Bao bì Biên Hòa
INN HNX 2723 Công ty Cổ phần Bao bì và In Nông nghiệp
DHC HOSE 1737 Công ty Cổ phần Đông Hải Bến Tre
CAP HNX 1737 Công ty Cổ phần Lâm Nông sản Thực phẩm Yên Bái
TTF HOSE 3726 Công ty Cổ phần Tập đoàn Kỹ nghệ Gỗ Trường Thành
GDT HOSE 3726 Công ty Cổ phần Chế biến Gỗ Đức Thành
ACG HOSE 3726 Công ty Cổ phần Gỗ An Cường
SED HNX 5557 Công ty Cổ phần Đầu tư và Phát triển Giáo dục Phương Nam
EID HNX 5557 Công ty Cổ phần Đầu tư và Phát triển Giáo dục Hà Nội
VEF UPCOM 2727 Công ty Cổ phần Trung tâm Hội chợ Triển lãm Việt Nam
"""

_INDEX_TABLE = (
    ("VNINDEX", "HOSE", "VN-Index"),
    ("VN30", "HOSE", "VN30-Index"),
    ("HNXINDEX", "HNX", "HNX-Index"),
    ("UPCOMINDEX", "UPCOM", "UPCoM-Index"),
)

# VN30's constituents (the basket reviewed by HOSE twice a year).
VN30: tuple[str, ...] = (
    "ACB", "BCM", "BID", "BVH", "CTG", "FPT", "GAS", "GVR", "HDB", "HPG",
    "LPB", "MBB", "MSN", "MWG", "PLX", "SAB", "SHB", "SSB", "SSI", "STB",
    "TCB", "TPB", "VCB", "VHM", "VIB", "VIC", "VJC", "VNM", "VPB", "VRE",
)  # fmt: skip


def _parse() -> dict[str, Listing]:
    table: dict[str, Listing] = {}
    for line in _TABLE.strip().splitlines():
        symbol, exchange, icb, name = line.split(" ", 3)
        table[symbol] = Listing(symbol, exchange, name, icb, "stock")
    for symbol, exchange, name in _INDEX_TABLE:
        table[symbol] = Listing(symbol, exchange, name, None, "index")
    return table


LISTINGS: dict[str, Listing] = _parse()
INDICES: tuple[str, ...] = tuple(symbol for symbol, _, _ in _INDEX_TABLE)
