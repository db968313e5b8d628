"""The two head-office contracts as the fake head office knows them, transcribed field by field
from the contract text (not from the agent's C++ tables). A type's fields are "name kind" pairs in
wire order; kinds: text, double, int, bool, nint, a record type name, "ArrayOf<type>" (interim) or
"array of <type>" (head-office API), and the enumerations by name."""

INTERIM_NS = "http://ho.kestrune.invalid/webservice_interim/SOAP/QFGSS/"
HOAPI_INTERFACE_NS = "urn:TessalineAPIPOSIntf-IPOSApi"
HOAPI_TYPES_NS = "urn:TessalineAPIPOSIntf"

INTERIM_TYPES = {
    "TNullableInteger": "value int; isNull bool",
    "TAuthInfo": "qfclientID text; password text; branchid text; cashid text",
    "TRequestResult": "resultCode int; resultMessage text",
    "TManageCashZInput": "authInfo TAuthInfo; cashZId text; cashZHeader Tcashz; cashZDeposits ArrayOfTcashzdeposit; cashZDepositDetails ArrayOfTcashzdepositdetail; cashZDetails ArrayOfTcashzdetail; cashZDetailsHistory ArrayOfTcashzdetailhistory; cashZExchRates ArrayOfTcashzexchrate; cashZPcashes ArrayOfTpcash; cashZFloats ArrayOfTcashzfloat",
    "Tcashz": "branchid text; cashid text; cashindrawer double; cashzid text; closedbyemployeeid text; floatin double; floatinemployeeid text; floatout double; reccreate text; varcashouttoexpected double; varfloatintoprevout double; zstatus text; optype text; cds_ text; eds_ text; note text; shiftid text; drawerid text",
    "Tcashzdeposit": "cashpart double; cashzid text; currencyid text; depositamount double; deposittime text; gl_maj text; optype text; cds_ text; eds_ text; deposit_number text; dep_empl_id text; verified_amnt double; verif_empl_id text",
    "Tcashzdepositdetail": "cashzid text; currencyid text; depositamount double; deposittime text; paymenttypeid text; optype text; cds_ text; eds_ text",
    "Tcashzdetail": "cashzid text; currencyid text; manualtotal double; paymenttypeid text; systotal double; optype text; cds_ text; eds_ text; denom_text text",
    "Tcashzdetailhistory": "attemptnumber int; cashzid text; currencyid text; manualtotal double; paymenttypeid text; systotal double; permid text; optype text; cds_ text; eds_ text; denom_text text",
    "Tcashzexchrate": "cashzid text; currencyid text; exchrate double; optype text; cds_ text; eds_ text",
    "Tpcash": "amounttxincl double; cashzid text; desc_1 text; employeeid text; entrydatetime text; pcashreasonid nint; tax1 double; tax2 double; tax3 double; taxidscsv text; optype text; cds_ text; eds_ text; suppid text; refemplid text; spiffamount double; manifestid text",
    "Tcashzfloat": "cashzid text; currencyid text; floatin double; floatout double; optype text; cds_ text; eds_ text; floatin_defcur double; floatout_defcur double; varfloatintoprevout double; varcashouttoexpecteddefcur double; varfloatintoprevoutdefcur double; varcashouttoexpected double",
    "TManageOrderInput": "authInfo TAuthInfo; orderid text; orderHeader Torder; giftRegisters ArrayOfTgiftregister; invoiceTaxes ArrayOfTinvoicetax; orderDetails ArrayOfTorderdetail; nonListedProds ArrayOfTnonlistedprod; ODSplitReps ArrayOfTodsplitrep; repairheaders ArrayOfTrepairheader; repairdetails ArrayOfTrepairdetail; caractvalues ArrayOfTcaractvalue; orderDetailTaxes ArrayOfTorderdetailtax; invoices ArrayOfTinvoice; payments ArrayOfTpayment; invdelslips ArrayOfTinvdelslip; extwarrs ArrayOfTextwarr; isAllowedToUpdateRepairs bool",
    "Torder": "orderid text; custid text; orderdate text; shipdate text; creationbranchid text; cashid text; cashieremployeeid text; custzipcode text; promiseddate text; ordertype text; campaignid text; taxzoneid text; invoiceid text; currencyid text; salesrepempid text; optype text; cds_ text; eds_ text; ownership text; parentorderid text; purchinvoiceid text; total double; subtotal double; shippingcharges double; xcharges double; amountpaid double; tax1 double; tax2 double; tax3 double; refsourceid text; note text; isforfiscalcredit text; payterm text; stopcode nint; email text; lockcashid text; lockdt text; custpo text; custom_attr text; ressid text; ltovndid nint; ext_id_1_type text; ext_id_1 text",
    "Tgiftregister": "giftregisterid int; custid text; employeeid text; eventdate text; eventnotes text; optype text; cds_ text; eds_ text",
    "Tinvoicetax": "invoiceid text; taxid text; cashzid text; amount double; optype text; cds_ text; eds_ text",
    "Torderdetail": "orderdetailid text; orderid text; parentorderdetailid text; giftregisterid nint; skuid text; productid text; scansku text; actskuid text; speciallinetype text; transmsgid text; retailprice double; pkprice1 double; sellprice double; qty int; returncodeid text; pricingid text; taxclassid text; taxdefid text; lockedsubcomp text; salehour0_23 text; shipdate text; discounttypeid text; unitofmeasureidofqty text; reimburseprice double; duedate text; jewelcaseid text; comment text; promiseddate text; minpayment double; creationbranchid text; delsegmentbranchid text; transfersrcbranchid text; invoiceid text; cashzid text; optype text; cds_ text; eds_ text; controlkey1 nint; controlkey2 nint; controlkey3 nint; crulekey nint; cardid text; forcedrule nint; forcedtax text; omitrule nint; promoseq nint; reimburserule nint; returnofodid text; up1 double; up2 double; up3 double; campaignid text; salesrepemplid text; transferid text; repairheaderid text; shiptoaddrid text; pclassid text; psclassid text; serialnum text; binid text; loyaltypoints double; hangtagnumber text; invdelid nint; warrid nint; extwarrid text; accost double; purchinvoiceid text; returnedoninvoiceid text; spiffamnt double; changed_by text; schoolid text; gradeid nint; gender text; promoactionid text; prodcatkey nint; qreserved int; qshipped int; pricelistid text; legacy_desc text; parentorderid text; rentaldetailid text; shiftid text; extra_id_1 text; extra_id_2 text; cacamnt double; cacamntpd double",
    "Tnonlistedprod": "additionalcharges double; basedonproductid text; branchid text; desc_1 text; misc_1 text; nlp_data_1 text; nlp_data_2 text; nlp_data_3 text; notes text; orderdetailid text; productid text; promisedfordate text; supplierid text; suppproductid text; optype text; cds_ text; eds_ text; nlp_type text; porderid text; finalskuid text; cpathstate text; buyerwarning text; buyerretail double; buyercost double; porderdate text; poreceiptdate text; cleared text; receiptid text; buyerkey text; bmks text; cancelation text; qty nint; eav_templateid nint",
    "Todsplitrep": "orderdetailid text; employeeid text; branchid text; percentage double; optype text; cds_ text; eds_ text",
    "Trepairheader": "branchid text; brand text; completed text; createdbyemplid text; custid text; custrepairlimit double; desc_1 text; model text; invoice text; orderid text; problem text; repairgroupid text; repairheaderid text; repairprice double; repairtype text; rpathstate text; serialnum text; techcomments text; techemplid text; underwarranty text; promiseddate text; purchdate text; optype text; cds_ text; eds_ text; estimaterepairprice double; producttemplateid nint; repairtemplateid nint; invoiceatpurchase text; appraisal_text text; currlocation text; extwarrid text; finalproductid text; productid text; productionqty int; walkin text; warrendson text; repaircenterbrid text; isquote text; replvalue double; messages_sms_or_email text; email text; phonenum text; isbonus text; repsuppid text; trackingnumber text",
    "Trepairdetail": "repairdetid text; repairheaderid text; skuid text; linestat text; qordered int; qshipped int; pkprice double; sellprice double; debitbranch text; cds_ text; eds_ text; notes text; salesemply text; operatoremplyid text; serialnum text; repaircode text; coveredbywarranty text; codepathdescs text; codepathids text; orderdetailid text; mergeinrepair text; accost double; weight double; weightpurchprice double; optype text; partsku text; laborsku text; originvoiceid text; origodid text; origewid text; discid text; binid text",
    "Tcaractvalue": "caractid nint; cds_ text; optype text; permid text; productid text; repairheaderid text; valuedate text; valuefloat double; valueint nint; valuememo text; valuestr text; serialnum text; nlp_id text",
    "Torderdetailtax": "orderdetailid text; taxid text; taxamount double; applyorder int; optype text; cds_ text; eds_ text",
    "Tinvoice": "invoiceid text; cashzid text; orderid text; fiscalref1 text; fiscalref2 text; optype text; cds_ text; eds_ text; topick_branch text; topick_wsship text; topick_status int; topick_pickupdate text; topick_emplyid text; total double; subtotal double; xcharges double; amountpaid double",
    "Tpayment": "paymentid text; paymenttypeid text; currencyid text; amountpaid double; currpaid double; exchrate double; authoid text; processed text; paymentdate text; authofor text; cashzid text; orderid text; invoiceid text; artranstype text; cardholder text; cardexpdate text; cardnumber text; operatorid text; merchantid text; terminalid text; sequencenum text; swiped text; custsign text; custslip text; merchslip text; creditnoteid text; giftcertid text; contactid text; comment text; chksource text; optype text; cds_ text; eds_ text; processorinfo text; custid text; ccv2_code text; avc_code text; preauthdate text; preauthamount double; cac_type text; postauthdate text; postauthamount double",
    "Tinvdelslip": "actualshippingcharge double; addtrackinfo text; branchid text; cds_ text; eds_ text; custid text; deliverydate text; deliverystatus text; deltype text; expediteamount double; expeditechargeid text; invdelid int; invoiceid text; items int; note1blob text; optype text; orderid text; packeremplid text; pickeremplid text; qtofboxes int; refinvdelid nint; saturdaydelivery text; shipasgift text; shipdate text; shipperemplid text; shippingchargeid text; shippingcharges double; shippingchargestaxes double; shippingnumber text; shiptoaddrid text; shiptoblob text; signaturerequired text; transporttype text; transsuppid text; weight double; usrexpediteamount double; oversizeamount double; od_zoneid text; odcreateorderdt text; labelprinted text; movedtoreserved text; pickupbranchid text; pickupstatus text; pickname text; pickphonenum text; confemail text; confsms text; cust_notify_date text; pickedupat text",
    "Textwarr": "branchid text; cancelledon text; custid text; dept text; endson text; extwarrid text; invoiceid text; itemodid text; itemskuid text; salesdate text; serialnum text; startson text; warramount double; warrnotes text; warrodid text; warrskuid text; cds_ text; eds_ text; optype text; warrid nint; desc_1 text; lastwarrvisit text; parentextwarr text; nbofvisitorig nint; nbofvisitrem nint; nbofvisittrans nint; revenuerealizedate text; visitvalue double; usedatcreation nint; lastwarrreminder text; rem_user text; rem_type text; renewaldate text; renewal_user text",
    "TManageCustomerInput": "authInfo TAuthInfo; custid text; customer Tcustomer; addresses ArrayOfTaddr; phonenumbers ArrayOfTphonenumber; custelemvalues ArrayOfTcustelemvalue; custnotes ArrayOfTcustnote; customerpayproccards ArrayOfTcustomerpayproccard; memberships ArrayOfTMembership",
    "Tcustomer": "accounttypeid text; billtoaddrid text; custid text; firstname text; gender text; language text; lastname text; optype text; cds_ text; eds_ text; primaryphoneid text; email text; pricezoneid text; sendpromotionalemails bool; genericid text; salesrepemplid text; changed_by text; birthday text; title_code int; sendsms bool; sendpapermail bool; ext_id_1 text; ext_id_1_type text",
    "Taddr": "addrid text; addrline1 text; addrline2 text; addrname1 text; addrname2 text; appt text; city text; civicnum text; countryid text; custid text; email text; optype text; cds_ text; eds_ text; stateprov text; streetname text; taxzoneid text; zipcode text",
    "Tphonenumber": "areacode text; custid text; extension text; optype text; cds_ text; eds_ text; phoneid text; phonenumber text; teltype text; intphone text; isnorthamerica text",
    "Tcustelemvalue": "custid text; dimid text; elemid text; orderindex int; valuestr text; valuedate text; valuefloat double; valueint int; valuememo text; valuefilepath text; optype text; cds_ text; eds_ text",
    "Tcustnote": "creationdatetime text; custid text; custnoteid text; employeeid text; noteclassid text; notecontent text; optype text; cds_ text; eds_ text",
    "Tcustomerpayproccard": "config text; custid text; paydef_desc text; processorid text; optype text; cds_ text; eds_ text",
    "TMembership": "membershipid text; custid text; membershiptypeid text; fromdate text; todate text; optype text",
    "TManageCreditNoteInput": "authInfo TAuthInfo; creditnoteid text; creditNote Tcreditnote; creditNoteUsages ArrayOfTcreditnoteusage",
    "Tcreditnote": "branchid text; creditamount double; creditbalance double; creditnoteid text; custid text; invoiceid text; optype text; cds_ text; eds_ text",
    "Tcreditnoteusage": "creditnoteid text; custid text; paymentid text; transamount double; optype text; cds_ text; eds_ text",
    "TManageGiftCertInput": "authInfo TAuthInfo; giftCert Tgiftcert; giftcertid text; serialnum text; giftCertUsages ArrayOfTgiftcertusage",
    "Tgiftcert": "branchid text; cashzid text; certbalance double; certcredlimit double; creationdate text; custid text; giftcertid text; serialnum text; optype text; cds_ text; eds_ text",
    "Tgiftcertusage": "branchid text; custid text; giftcertid text; orderid text; paymentid text; transamount double; optype text; cds_ text; eds_ text",
    "TManageEventCollectorInput": "authInfo TAuthInfo; eventCollector Teventcollector",
    "Teventcollector": "branchid text; cashid text; comment text; employeeid text; eventcode nint; eventid text; secprocess text; optype text; cds_ text; eds_ text; orderid text; cashzid text; productid text; skuid text; eventtime text",
    "TManageTimeCardInput": "authInfo TAuthInfo; timecardid text; empltimecard Templtimecard; timecarddetails ArrayOfTtimecarddetail; timecardtaskschedules ArrayOfTtimecardtaskschedule",
    "Templtimecard": "branchid text; cashid text; comment text; dept text; emplyid text; endtime text; exclschedhrs double; paidhrs double; scheddate text; schedhrs double; starttime text; timecardid text; tothrs double; optype text; cds_ text; eds_ text; approved text; approved_by text; approved_date text; horeview text",
    "Ttimecarddetail": "emplytasks text; endtime text; iscomhrs text; paidhrs double; repairheaderid text; seqkey text; starttime text; timecardid text; tothrs double; optype text; cds_ text; eds_ text; review_by text; horeview text",
    "Ttimecardtaskschedule": "timecardid text; seqkey text; emplytasks text; fromtime text; totime text; totschedhrs double; created_by text; edited_by text; comments text; optype text",
    "TManagePictureInput": "authInfo TAuthInfo; picture Tpicture",
    "Tpicture": "pictureid text; entitytype text; refid text; altrefid text; orderindex int; host text; folder text; filenameonly text; sizecode text; viewangle text; modified text; desc_1 text; desc_2 text; optype text; cds_ text; tosend text",
    "TManageQuickJobInput": "authInfo TAuthInfo; quickjobid text; quickjob Tquickjob; quickjobattrs ArrayOfTquickjobattr",
    "Tquickjob": "quickjobid text; status text; laststatuschange text; cds_ text; sms text; email text; name_ text; note text; optype text",
    "Tquickjobattr": "quickjobid text; attr_id int; valueint int; valuestr text; valuedate text; valuefloat double; optype text",
    "TManageRentalDetailInput": "authInfo TAuthInfo; rentaldetailid text; rentaldetail TRentalDetail",
    "TRentalDetail": "rentaldetailid text; rentaltypeid text; status text; branchid text; custid text; custname text; custphonenum text; orderid text; productid text; skuid text; rentalserialnum text; rentalduedate text; returneddate text; returneddamagecode text; latechargeorderid text; latechargefee double; note text; cds_ text; optype text",
    "TManageMessageInput": "authInfo TAuthInfo; msgid text; msg Tmsg; msgchannels ArrayOfTmsgchannels; msglinks ArrayOfTmsglinks; msgtos ArrayOfTmsgto",
    "Tmsg": "cds_ text; deleted text; msgbody text; msgid text; optype text; parentmsgid text; prioritylevel text; sendername text; sendervuserid text; sendervusertype text; subject text",
    "Tmsgchannels": "cds_ text; channelid text; msgid text; optype text",
    "Tmsglinks": "cds_ text; entitykeyname text; entitykeyvalue text; entityname text; entitytype text; msgid text; optype text",
    "Tmsgto": "cds_ text; msgid text; optype text; receiveddate text; status nint; vuserid text; vusertype text",
    "TManageScTimeSlotInput": "authInfo TAuthInfo; timeslotid text; sctimeslot TScTimeSlot",
    "TScTimeSlot": "timeslotid text; branchid text; roomid text; emplid text; avail text; isactive text; ispreset text; label_ text; fromdate text; todate text; fromtime double; totime double; timeslotdurmins nint; minsbetweenslots nint; monday text; tuesday text; wednesday text; thursday text; friday text; saturday text; sunday text; deleted text; cds_ text; eds_ text; optype text",
    "TManageScEventInput": "authInfo TAuthInfo; sceventid text; scevent TScEvent",
    "TScEvent": "sceventid text; branchid text; roomid text; fromdatetime text; todatetime text; ressemplid text; status text; deleted text; actiontypeid text; note text; cds_ text; eds_ text; optype text",
    "TWriteToQfCorpLogInput": "authInfo TAuthInfo; moduleName text; eventMsg text; eventDetail text; version text; resultCode int; level text",
    "TGetMessagesInput": "authInfo TAuthInfo; getMessagesRequests ArrayOfTGetMessagesRequest",
    "TGetMessagesRequest": "vusertype text; vuserid text; fromDTgmt text",
    "TGetMessagesOutput": "outputDTgmt text; messages ArrayOfTWholeMessage; updatedTos ArrayOfTmsgto; callAgain bool; requestResult TRequestResult",
    "TWholeMessage": "msgid text; msg Tmsg; msgchannels ArrayOfTmsgchannels; msglinks ArrayOfTmsglinks; msgtos ArrayOfTmsgto",
    "TGetScTimeSlotsInput": "authInfo TAuthInfo; branchid text; fromDTgmt text",
    "TGetScTimeSlotsOutput": "outputDTgmt text; scTimeSlots ArrayOfTScTimeSlot; callAgain bool; requestResult TRequestResult",
    "TGetScEventsInput": "authInfo TAuthInfo; branchid text; fromDTgmt text",
    "TGetScEventsOutput": "outputDTgmt text; scEvents ArrayOfTScEvent; callAgain bool; requestResult TRequestResult",
}

_MANAGE = ["CashZ", "Order", "Customer", "CreditNote", "GiftCert", "EventCollector", "TimeCard",
           "Picture", "QuickJob", "RentalDetail", "Msg", "ScTimeSlot", "ScEvent"]
# operation -> (request type, response type, long call)
INTERIM_OPERATIONS = {}
for _m in _MANAGE:
    _base = "Message" if _m == "Msg" else _m
    INTERIM_OPERATIONS["Manage" + _m] = ("TManage%sInput" % _base, "TManage%sOutput" % _base)
    INTERIM_TYPES["TManage%sOutput" % _base] = "requestResult TRequestResult"
INTERIM_TYPES["TWriteToQfCorpLogOutput"] = "requestResult TRequestResult"
for _op in ["WriteToQfCorpLog", "GetMessages", "GetScTimeSlots", "GetScEvents"]:
    INTERIM_OPERATIONS[_op] = ("T%sInput" % _op, "T%sOutput" % _op)
INTERIM_PARAMETER = "input"

HOAPI_ENUMS = {
    "TRQ7745FieldType": ["FTNone", "FTString", "FTFloat", "FTInteger", "FTDateTime", "FTMemo"],
    "TManageRecordAction": ["MRANone", "MRAInsert", "MRAUpdate", "MRADelete"],
}

# (base, own fields); requests derive from TInputRemotable, answers from TOutputRemotable.
HOAPI_TYPES = {
    "TAuthInfo": (None, "qfclientId text; password text; BranchId text"),
    "TRequestResult": (None, "resultCode int; resultMessage text"),
    "TInputRemotable": (None, "AuthInfo TAuthInfo"),
    "TOutputRemotable": (None, "RequestResult TRequestResult"),
    "TGetAgentRequestInput": ("TInputRemotable", "BranchId text; CashId text; REQUESTDATETIME text"),
    "TGetAgentRequestOutput": ("TOutputRemotable", "AgentRequestArray array of TAgentRequest"),
    "TAgentRequest": (None, "AGENTREQUESTID text; REQUESTDATETIME text; REQUESTTYPE text; "
                            "REQUESTPARAMS text; OPTTABLENAME text; OPTKEYVALUE1 text; "
                            "OPTKEYVALUE2 text; OPTBRANCHID text; OPTCASHID text; REQUESTEDBY text; "
                            "COMMENT text"),
    "TPostAgentRequestStatusInput": ("TInputRemotable",
                                     "AGENTREQUESTID text; BranchId text; CashId text; "
                                     "Exec_dt text; IsSuccess text; Exec_msg text"),
    "TPostAgentRequestStatusOutput": ("TOutputRemotable", ""),
    "TWriteCustRessInput": ("TInputRemotable", "CustRess TCustRess"),
    "TCustRess": (None, "RESSID text; SHIPTOID text; BRANCHID text; RESSDEPT text; CLOCKID text; "
                        "CUSTRESSID text; RESSLASTNAME text; RESSFIRSTNAME text; "
                        "RESSOURCETYPE text; PAYCODE text; PAYCODEDATE text; LIMIT_TYPE text; "
                        "RESSNOTE text; REM_BAL double; LAST_SHIPDATE text; COSTCENTER text; "
                        "CustRessStandings array of TCustRessStanding"),
    "TCustRessStanding": (None, "RESSID text; GROUPCODE int; ELIG_GRP text; LASTTRANSACTION text; "
                                "PAIRS_CURR_PER int; REM_BAL double; NEXT_ELIGIBLE_DATE text; "
                                "LAST_SHIPDATE text"),
    "TWriteCustRessOutput": ("TOutputRemotable", ""),
    "TGetDeploymentBranchInformationInput": ("TInputRemotable",
                                             "BranchId text; OptCashId text; "
                                             "ReturnMaxTaxCtrlID bool; GetAllPOSGens bool; "
                                             "ShortKey text"),
    "TGetDeploymentBranchInformationOutput": (
        "TOutputRemotable",
        "MaxTaxlCtrlID text; LatestCashzList array of TSimpleCashZ; " + "; ".join(
            n + " text" for n in (
                "MaxPermId MaxOrderId MaxInvoiceID MaxCashZID MaxPaymentID MaxCreditID "
                "MaxGiftCertID MaxAddrID MaxActionID MaxCustID MaxEventID MaxTimeCardID "
                "MaxPictureID MaxExtWarrID MaxRepairHeaderID MaxRentalDetailID MaxMembershipID "
                "MaxMsgId MaxInvSkuTrGroupId MaxInvSkuTrId MaxOptoExamId MaxCustByRoleId "
                "MaxRessId MaxManifestId MaxMnEventHistId").split())),
    "TSimpleCashZ": (None, "CashUnit text; CashZId text; ZStat text"),
    "TManageRecordsInput": ("TInputRemotable", "RecordArray array of TRQ7745Record"),
    "TRQ7745Record": (None, "RecordId text; TableName text; Fields array of TRQ7745Field; "
                            "InsertIfNoRecordfound bool; ManageRecordAction TManageRecordAction"),
    "TRQ7745Field": (None, "FieldName text; FieldType TRQ7745FieldType; ValueStr text; "
                           "ValueInt int; ValueFloat double; ValueDate text; ValueMemo text; "
                           "IsPrimaryKey bool"),
    "TManageRecordsOutput": ("TOutputRemotable",
                             "RecordRowsAffected array of TRecordRowsAffected; RowsAffected int"),
    "TRecordRowsAffected": (None, "RecordId text; RowsAffected int"),
    "TQueueBinMoveInput": ("TInputRemotable",
                           "BranchId text; SourceBinId text; DestBInId text; emplid text; "
                           "bmtype text; SkuSerialQtyArray array of TSkuSerialQty; Doctype text; "
                           "RefDoc text"),
    "TSkuSerialQty": (None, "skuid text; Serialnum text; Qty int"),
    "TQueueBinMoveOutput": ("TOutputRemotable", ""),
    "TPRTablesUpdateInput": ("TInputRemotable",
                             "PRTableNameRequestArray array of text; PBatch int"),
    "TPRTablesUpdateOutput": ("TOutputRemotable",
                              "CurrentPbatch int; PRTableResultArray array of TPRTableResult"),
    "TPRTableResult": (None, "TableName text; FieldsCSV text; RawValuesArray array of text; "
                             "Msg text"),
}

# operation -> (parameter name, request type, response type)
HOAPI_OPERATIONS = {
    "GetAgentRequest": ("GetAgentRequestIn", "TGetAgentRequestInput", "TGetAgentRequestOutput"),
    "PostAgentRequestStatus": ("PostAgentRequestStatusIn", "TPostAgentRequestStatusInput",
                               "TPostAgentRequestStatusOutput"),
    "WriteCustRess": ("WriteCustRessInput", "TWriteCustRessInput", "TWriteCustRessOutput"),
    "GetDeploymentBranchInformation": ("GetDeploymentBranchInformationInput",
                                       "TGetDeploymentBranchInformationInput",
                                       "TGetDeploymentBranchInformationOutput"),
    "ManageRecords": ("ManageRecordsInput", "TManageRecordsInput", "TManageRecordsOutput"),
    "QueueBinMove": ("QueueBinMoveInput", "TQueueBinMoveInput", "TQueueBinMoveOutput"),
    "PRTablesUpdate": ("PRTablesUpdateInput", "TPRTablesUpdateInput", "TPRTablesUpdateOutput"),
}
