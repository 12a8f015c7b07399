SELECT o_year, SUM(CASE WHEN nation = 'BRAZIL' THEN volume ELSE 0 END) / SUM(volume) AS mkt_share
FROM (SELECT EXTRACT(YEAR FROM o_orderdate) AS o_year, l_extendedprice * (1 - l_discount) AS volume,
             n2.n_name AS nation
      FROM read_parquet('@DATA@/part.parquet'), read_parquet('@DATA@/supplier.parquet'), read_parquet('@DATA@/lineitem.parquet'),
           read_parquet('@DATA@/orders.parquet'), read_parquet('@DATA@/customer.parquet'), read_parquet('@DATA@/nation.parquet') n1,
           read_parquet('@DATA@/nation.parquet') n2, read_parquet('@DATA@/region.parquet')
      WHERE p_partkey = l_partkey AND s_suppkey = l_suppkey AND l_orderkey = o_orderkey
        AND o_custkey = c_custkey AND c_nationkey = n1.n_nationkey AND n1.n_regionkey = r_regionkey
        AND r_name = 'AMERICA' AND s_nationkey = n2.n_nationkey
        AND o_orderdate BETWEEN DATE '1995-01-01' AND DATE '1996-12-31'
        AND p_type = 'ECONOMY ANODIZED STEEL') AS all_nations
GROUP BY o_year
ORDER BY o_year
